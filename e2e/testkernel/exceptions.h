// Processor exceptions become a failure line with where they happened, then the end of
// the run: a kernel without handlers would only reset the machine silently.
#pragma once

void ExceptionsInstall();
