#include "frame/result_code.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr size_t kLogTextBlock = 1024;

char* DefaultAllocator(size_t size) { return new (std::nothrow) char[size]; }

LogTextAllocator g_allocator = DefaultAllocator;

// FormatLogText on a va_list. The block is zero-filled and the text is cut at
// 1023 bytes. vsnprintf reports the untruncated length, so the terminating
// zero goes at the smaller of that length and 1023, never past the block.
char* VFormatLogText(const char* format, va_list args) {
  char* text = g_allocator(kLogTextBlock);
  if (text == nullptr) return nullptr;
  std::memset(text, 0, kLogTextBlock);
  int n = std::vsnprintf(text, kLogTextBlock, format != nullptr ? format : "", args);
  if (n >= 0) {
    size_t end =
        static_cast<size_t>(n) < kLogTextBlock - 1 ? static_cast<size_t>(n) : kLogTextBlock - 1;
    text[end] = '\0';
  }
  return text;
}

const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

void VReport(const char* build_date, const char* build_time, uint32_t level, const void* object,
             const char* function, const char* source, int line, const char* format, va_list args) {
  if ((fwbase::IRunLog::ms_type_sign & level) == 0) return;
  char* message = VFormatLogText(format, args);
  if (message == nullptr) return;
  char* location = FormatLogText("this(0x%" PRIxPTR ") %s %s(%d) CT:%s %s",
                                 reinterpret_cast<uintptr_t>(object), OrEmpty(function),
                                 OrEmpty(source), line, OrEmpty(build_date), OrEmpty(build_time));
  try {
    fwbase::IFWBase::instance().run_log().write(level, message, location);
  } catch (...) {
    // A failing writer does not fail the reporting operation.
  }
  delete[] message;
  delete[] location;
}

}  // namespace

LogTextAllocator SetLogTextAllocatorForTesting(LogTextAllocator allocator) {
  LogTextAllocator previous = g_allocator;
  g_allocator = allocator != nullptr ? allocator : DefaultAllocator;
  return previous;
}

char* FormatLogText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = VFormatLogText(format, args);
  va_end(args);
  return text;
}

void ReportToRunLogBuilt(const char* build_date, const char* build_time, uint32_t level,
                         const void* object, const char* function, const char* source, int line,
                         const char* format, ...) {
  if ((fwbase::IRunLog::ms_type_sign & level) == 0) return;
  va_list args;
  va_start(args, format);
  VReport(build_date, build_time, level, object, function, source, line, format, args);
  va_end(args);
}

// The parentheses keep the macro of the same name from expanding here.
void(ReportToRunLog)(uint32_t level, const void* object, const char* function, const char* source,
                     int line, const char* format, ...) {
  if ((fwbase::IRunLog::ms_type_sign & level) == 0) return;
  va_list args;
  va_start(args, format);
  VReport(__DATE__, __TIME__, level, object, function, source, line, format, args);
  va_end(args);
}
