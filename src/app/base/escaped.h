// What the top of a thread does with an exception that escaped the work it ran (a bug, or memory
// running out): it reports it and goes on. Reporting itself may fail when memory is short, so it
// never throws: a line it cannot format is replaced by a fixed one.
// Thread-safety: may be called from any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "app/base/error.h"

namespace app::base {

// "out of memory": the failure of work that ran out of memory, made before it is needed.
extern const Error errorOutOfMemory;

// The failure an escaped exception stands for: its own text, or errorOutOfMemory when memory ran
// out (also when there is no memory for the text). Never throws.
Error ErrorFromEscaped(std::exception_ptr failure) noexcept;

// Logs "<where>: <step>: <what the exception says>" (without "<step>: " when it is empty) as an
// error; never throws.
void LogEscaped(std::string_view where, std::string_view step, std::exception_ptr failure) noexcept;

// What an exception says: for a std::system_error the reason of its code, which reads the same
// with every standard library (libc++ puts the failed call before it in what()), else what().
std::string ExceptionText(const std::exception& failure);

// Whether `failure` is memory running out (std::bad_alloc or a type derived from it).
bool IsOutOfMemory(std::exception_ptr failure) noexcept;

}  // namespace app::base
