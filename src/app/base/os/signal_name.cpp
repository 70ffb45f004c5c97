#include "app/base/os/signal_name.h"

#include <signal.h>
#include <string.h>

#include "app/base/os/variant.h"

namespace app::base::os {
namespace {

struct Named {
  int number;
  std::string_view name;
};

// Where two names share a number (SIGIOT and SIGABRT, SIGPOLL and SIGIO, SIGCLD and SIGCHLD) the
// first listed wins, as in glibc.
constexpr Named kSignals[] = {
    {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
    {SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
    {SIGKILL, "KILL"},     {SIGUSR1, "USR1"}, {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"},
    {SIGPIPE, "PIPE"},     {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGCHLD, "CHLD"},
    {SIGCONT, "CONT"},     {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"},
    {SIGTTOU, "TTOU"},     {SIGURG, "URG"},   {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
    {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGSYS, "SYS"},
#if defined(SIGSTKFLT)
    {SIGSTKFLT, "STKFLT"},
#endif
#if defined(SIGWINCH)
    {SIGWINCH, "WINCH"},
#endif
#if defined(SIGEMT)
    {SIGEMT, "EMT"},  // before SIGPOLL, which Darwin gives the same number
#endif
#if defined(SIGPOLL)
    {SIGPOLL, "POLL"},
#endif
#if defined(SIGIO)
    {SIGIO, "IO"},
#endif
#if defined(SIGPWR)
    {SIGPWR, "PWR"},
#endif
#if defined(SIGINFO)
    {SIGINFO, "INFO"},
#endif
};

}  // namespace

namespace portable {

std::string_view SignalName(int signal_number) {
  for (const Named& named : kSignals) {
    if (named.number == signal_number) return named.name;
  }
  return {};
}

}  // namespace portable

std::string_view SignalName(int signal_number) {
#if APP_OS_LINUX
  const char* name = ::sigabbrev_np(signal_number);
  return name != nullptr ? std::string_view(name) : std::string_view();
#else
  return portable::SignalName(signal_number);
#endif
}

}  // namespace app::base::os
