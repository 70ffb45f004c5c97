/*
 * Looks inside a caught exception, held as an exception_ptr, and turns it into an Error, a log
 * line or a yes/no answer. The functions that take the pointer rethrow it within their own try
 * block to learn its type, and let nothing out again. A null pointer is accepted: it reads as an
 * unknown exception, or as not being out of memory.
 */
#include "app/base/escaped.h"

#include <fmt/format.h>
#include <unistd.h>

#include <new>
#include <system_error>

#include "app/base/logger.h"

namespace app::base {

const Error errorOutOfMemory = Error::New("out of memory");

Error ErrorFromEscaped(std::exception_ptr failure) noexcept {
  try {
    // A null pointer skips the throw and, like a thrown value not derived from std::exception,
    // ends at the "unknown exception" text below.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return errorOutOfMemory;
  } catch (const std::exception& e) {
    try {
      return Error::New(e.what());
    } catch (...) {
      // Copying the fixed error only shares its string and allocates nothing, so it still works
      // when memory for the text ran out.
      return errorOutOfMemory;
    }
  } catch (...) {
  }
  try {
    return Error::New("unknown exception");
  } catch (...) {
    return errorOutOfMemory;
  }
}

void LogEscaped(std::string_view where, std::string_view step,
                std::exception_ptr failure) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::Error(step.empty() ? fmt::format("{}: {}", where, what)
                            : fmt::format("{}: {}: {}", where, step, what));
  } catch (...) {
    // No memory even for the line: a fixed text, written without allocating. Dropped when
    // standard output is gone.
    static constexpr std::string_view kLine =
        "ERROR a failure could not be logged: out of memory\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, kLine.data(), kLine.size());
  }
}

std::string ExceptionText(const std::exception& failure) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    return system->code().message();
  }
  return failure.what();
}

bool IsOutOfMemory(std::exception_ptr failure) noexcept {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace app::base
