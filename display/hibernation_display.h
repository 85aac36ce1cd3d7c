// The screen while a hibernated system resumes: the preview picture the kernel stored in
// the image (dimmed and blurred to grey, or in colour) and the progress bar, which the
// kernel continues from the saved background under its segments.
#pragma once
#include "efi/efi.h"

constexpr UINTN kProgressSegments = 19;
constexpr UINTN kProgressPartialPixels = 38;  // per segment: the mask's values between 0 and 255

// The background bytes under every segment's partly covered pixels, in drawing order, as
// captured when the bar was first drawn. Handed to the kernel as it stands.
struct ProgressBarState {
  UINT8 saved[kProgressSegments][kProgressPartialPixels];
};
static_assert(sizeof(ProgressBarState) == 722);

// The preview description as the kernel stores it (little-endian words); the row table
// follows it, then (for colour mode) the three 256-entry colour tables.
struct PreviewHeader {
  UINT32 imageCount;
  UINT32 width;
  UINT32 height;
  UINT32 bytesPerPixel;
  UINT8 unread[68];
};
static_assert(sizeof(PreviewHeader) == 84);
static_assert(__builtin_offsetof(PreviewHeader, bytesPerPixel) == 12);

constexpr UINTN kPreviewColourTablesSize = 768;
constexpr UINTN kColourRampEntries = 1024;

// preview (previewSize bytes) may be null; progressState null draws no bar;
// restoreStatusOut, when given, receives the graphics-restore status. Nothing is printed.
void ShowHibernationDisplay(const void *preview, UINT32 previewSize, UINT32 imageIndex, ProgressBarState *progressState,
                            bool colourMode, bool displayReady, INT32 *restoreStatusOut);
// Redraws segments from to min(to, 18): those below to completed, the one at to current.
void UpdateHibernationProgress(const ProgressBarState *progressState, UINT32 from, UINT32 to);
// The whole bar once, segment 0 current and the rest ahead, capturing the background
// into progressState; used by ShowHibernationDisplay.
void DrawProgressBar(ProgressBarState *progressState);
// Draws image imageIndex of the preview into a 32-bit frame buffer of frameBufferSize
// bytes. EFI_INVALID_PARAMETER when the preview does not match the display or its rows
// are malformed; nothing is drawn then. colourTablesOut (3 x 1024 entries) may be null.
[[nodiscard]] EFI_STATUS DrawPreview(const void *preview, UINT32 previewSize, UINT32 imageIndex, void *frameBuffer,
                                     UINT64 frameBufferSize, UINT32 width, UINT32 height, UINT32 bitsPerPixel,
                                     UINT32 bytesPerRow, bool colourMode, UINT16 *colourTablesOut);
