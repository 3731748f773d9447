// The error and warning handlers of libtiff for job files. They are installed on each
// open (TIFFOpenExt options), so every image reports through them and two producer
// threads never swap a process-wide handler under each other.
//
// TiffErrorHandler: "<module>: <text>" as 2018 (FATAL) with errno as the system error.
// TiffWarningHandler: the same as 2017 (WARNING), except warnings about the private tag
// 32781 that our job files carry, which are dropped.
#pragma once
#include <tiffio.h>

#include <cstdarg>

int TiffErrorHandler(TIFF* tiff, void* userData, const char* module, const char* format, va_list args);
int TiffWarningHandler(TIFF* tiff, void* userData, const char* module, const char* format, va_list args);

// Options for TIFFOpenExt with both handlers set; free with TIFFOpenOptionsFree.
TIFFOpenOptions* MakeTiffOpenOptions();
