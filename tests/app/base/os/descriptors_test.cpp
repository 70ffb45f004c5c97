/*
 * Runs the same expectations over two implementations of the pipe, socket and anonymous-file
 * helpers: those this build selected and the portable ones. A table of function pointers holds
 * both, and the tests walk it, naming the row in their messages. Flags are read back from the
 * kernel through fcntl instead of being inferred from a successful call. The anonymous-file checks
 * change TMPDIR, so they run in a child process and come back as one string, "ok" when nothing
 * went wrong.
 */
#include "app/base/os/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/base/os/variant.h"
#include "support/img_test_support.h"
#include "support/run_in_child.h"

namespace app::base::os {
namespace {

struct Version {
  const char* name;
  // The pointer types come from this build's functions, so a portable twin whose signature drifts
  // apart no longer compiles in the table below.
  decltype(&MakePipe) make_pipe;
  decltype(&MakeSocket) make_socket;
  decltype(&AnonymousFile) anonymous_file;
  bool files_in_tmpdir;  // AnonymousFile makes its file in TMPDIR
};

// This build's versions (Linux's unless built with PORTABLE_OS) and the portable ones.
const Version kVersions[] = {
    {"this build's", &MakePipe, &MakeSocket, &AnonymousFile, !kLinuxCalls},
    {"portable", &portable::MakePipe, &portable::MakeSocket, &portable::AnonymousFile, true},
};

// Close-on-exec belongs to the descriptor (F_GETFD), O_NONBLOCK to the open file description
// (F_GETFL), hence the two different queries.
bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool NonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(DescriptorsTest, PipesAreCloseOnExecAtBothEndsAndNonBlockingOnlyWhenAsked) {
  for (const Version& version : kVersions) {
    for (const bool nonblocking : {false, true}) {
      SCOPED_TRACE(std::string(version.name) + (nonblocking ? " non-blocking" : " blocking"));
      auto ends = version.make_pipe(nonblocking);
      ASSERT_TRUE(ends.has_value()) << ends.error();
      for (const int fd : {ends->read, ends->write}) {
        EXPECT_TRUE(CloseOnExec(fd));
        EXPECT_EQ(NonBlocking(fd), nonblocking);
      }
      ASSERT_EQ(::write(ends->write, "x", 1), 1);
      char byte = 0;
      EXPECT_EQ(::read(ends->read, &byte, 1), 1);
      EXPECT_EQ(byte, 'x');
      // The only byte was taken just above and the write end is still open, so an empty
      // non-blocking pipe answers EAGAIN. A blocking one would hang here, which is why that round
      // skips the read.
      if (nonblocking) {
        EXPECT_EQ(::read(ends->read, &byte, 1), -1);
        EXPECT_EQ(errno, EAGAIN);
      }
      ::close(ends->read);
      ::close(ends->write);
    }
  }
}

TEST(DescriptorsTest, SocketsAreCloseOnExecAndNonBlockingOnlyWhenAskedOrFailWithTheErrno) {
  for (const Version& version : kVersions) {
    for (const bool nonblocking : {false, true}) {
      SCOPED_TRACE(std::string(version.name) + (nonblocking ? " non-blocking" : " blocking"));
      auto fd = version.make_socket(AF_INET, SOCK_STREAM, nonblocking);
      ASSERT_TRUE(fd.has_value()) << fd.error();
      EXPECT_TRUE(CloseOnExec(*fd));
      EXPECT_EQ(NonBlocking(*fd), nonblocking);
      // The port stays zero, so the kernel picks a free one and parallel runs cannot collide.
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      EXPECT_EQ(::listen(*fd, 1), 0);
      ::close(*fd);
    }
    // No address family has the number -1, so socket creation fails and its errno has to come
    // through as the error value.
    auto refused = version.make_socket(-1, SOCK_STREAM, false);
    ASSERT_FALSE(refused.has_value()) << version.name;
    EXPECT_EQ(refused.error(), EAFNOSUPPORT) << version.name;
  }
}

// The file keeps what is written, has no name left anywhere (the portable one is unlinked from
// TMPDIR at once), and reports a TMPDIR that does not exist.
TEST(DescriptorsTest, AnonymousFilesHoldBytesWithoutANameAndAreCloseOnExec) {
  for (const Version& version : kVersions) {
    test_support::ChildRun run = test_support::RunInChild([&]() -> std::string {
      test_support::TempDir folder;
      ::setenv("TMPDIR", folder.path().c_str(), 1);
      auto fd = version.anonymous_file("core-output");
      if (!fd) return "failed: " + std::to_string(fd.error());
      std::string report;
      const std::string text = "the service's output\n";
      if (::write(*fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        report += "short write; ";
      }
      std::string back(text.size(), '\0');
      // After the write the file position stands at the end, where a plain read would find
      // nothing; pread brings its own offset.
      if (::pread(*fd, back.data(), back.size(), 0) != static_cast<ssize_t>(back.size()) ||
          back != text) {
        report += "read back differs; ";
      }
      struct stat info {};
      // A link count of zero means that no directory entry leads to the file, wherever it was
      // made.
      if (::fstat(*fd, &info) != 0 || info.st_nlink != 0) report += "has a name; ";
      if (!CloseOnExec(*fd)) report += "not close-on-exec; ";
      if (!std::filesystem::is_empty(folder.path())) report += "left a file in TMPDIR; ";
      ::close(*fd);
      if (version.files_in_tmpdir) {
        ::setenv("TMPDIR", (folder.path() / "missing").c_str(), 1);
        auto missing = version.anonymous_file("core-output");
        if (missing || missing.error() != ENOENT) report += "a missing TMPDIR was not reported; ";
      }
      return report.empty() ? "ok" : report;
    });
    EXPECT_EQ(run.status, 0) << version.name;
    EXPECT_EQ(run.output, "ok") << version.name;
  }
}

}  // namespace
}  // namespace app::base::os
