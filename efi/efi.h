// Everything of UEFI the loader may need in one include.
#pragma once
#include "efi/efi_types.h"
#include "efi/efi_status.h"
#include "efi/efi_system_table.h"
#include "efi/efi_guids.h"
#include "efi/protocols/loaded_image.h"
#include "efi/protocols/device_path.h"
#include "efi/protocols/simple_text.h"
#include "efi/protocols/file_system.h"
#include "efi/protocols/block_io.h"
#include "efi/protocols/load_file.h"
