// The text helpers in one include: encoding (CP932, UTF-8, percent-encoding), strings (lines,
// fields, trimming, case, numbers), files (whole-file read and replace) and dates (local stamps,
// calendar arithmetic). A source that needs one concern includes that header alone.
#pragma once

#include "platform/text/dates.h"
#include "platform/text/encoding.h"
#include "platform/text/files.h"
#include "platform/text/strings.h"
