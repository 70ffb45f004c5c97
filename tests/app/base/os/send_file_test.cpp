/*
 * Checks that file ranges sent to a socket arrive intact, and that the ways a transfer can end are
 * told apart, for this build's functions and the portable ones alike. The fixture writes a
 * patterned file and keeps it open; tests send from it into one end of a local socket pair.
 * Offsets are passed explicitly, so both versions can share the one descriptor as long as neither
 * moves its position.
 */
#include "app/base/os/send_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include "support/img_test_support.h"

namespace app::base::os {
namespace {

struct Version {
  const char* name;
  decltype(&SendFile) send_file;
  decltype(&ReadAhead) read_ahead;
};

// This build's versions (Linux's unless built with PORTABLE_OS) and the portable ones.
const Version kVersions[] = {
    {"this build's", &SendFile, &ReadAhead},
    {"portable", &portable::SendFile, &portable::ReadAhead},
};

// A peer that leaves mid-body must end in an error, not in a SIGPIPE that ends the tests.
class IgnoreSigpipe {
 public:
  // Both members have initializers, so they are complete before this body hands their addresses to
  // sigaction.
  IgnoreSigpipe() { ::sigaction(SIGPIPE, &ignore_, &saved_); }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction ignore_ = [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    return action;
  }();
  struct sigaction saved_ {};
};

class SendFileTest : public testing::Test {
 protected:
  SendFileTest() {
    // The added i / 251 breaks the 26-letter cycle: i = 26 gives 182 % 26 = 0, 'a' again, but i =
    // 260 gives 1821 % 26 = 1, 'b'. A range sent from an offset wrong by 26 therefore differs.
    for (std::size_t i = 0; i < 300'000; ++i)
      content_ += static_cast<char>('a' + (i * 7 + i / 251) % 26);
    const std::string path = dir_.File("body.bin");
    test_support::WriteFile(path, test_support::ToBytes(content_));
    file_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~SendFileTest() override { ::close(file_); }

  // A connected pair of stream sockets: [0] sends, [1] receives.
  static void Pair(int (&fds)[2]) { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }

  test_support::TempDir dir_;
  std::string content_;
  int file_ = -1;
};

TEST_F(SendFileTest, ARangeArrivesWholeAndTheFileOffsetStays) {
  constexpr std::uint64_t kFrom = 1'000;
  constexpr std::size_t kCount = 250'000;
  for (const Version& version : kVersions) {
    SCOPED_TRACE(version.name);
    int fds[2];
    Pair(fds);
    std::string received;
    // The sending socket blocks, so someone has to drain the other end meanwhile, or a range
    // larger than the socket's buffer would never finish.
    std::thread reader([&] {
      char buffer[8192];
      for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    });
    std::uint64_t done = 0;
    // One call may send only part of the range; offset and remaining count move together, so the
    // next call resumes at the first unsent byte.
    while (done < kCount) {
      auto sent = version.send_file(fds[0], file_, kFrom + done, kCount - done);
      if (!sent && sent.error() == EINTR) continue;
      ASSERT_TRUE(sent.has_value()) << sent.error();
      ASSERT_GT(*sent, 0u);
      done += *sent;
    }
    ::shutdown(fds[0], SHUT_WR);
    // Shutting down the write side makes the reader's read return 0 and end its loop; only after
    // the join may this thread look at the received bytes.
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(done, kCount);
    EXPECT_TRUE(received == content_.substr(kFrom, kCount)) << "the bytes differ";
    EXPECT_EQ(::lseek(file_, 0, SEEK_CUR), 0);
  }
}

// The ends a session meets: the file ends at the offset, the socket is full, the peer left.
TEST_F(SendFileTest, EndOfFileAFullSocketAndADepartedPeerAreTold) {
  IgnoreSigpipe ignore;
  for (const Version& version : kVersions) {
    SCOPED_TRACE(version.name);
    int fds[2];
    Pair(fds);
    // Starting exactly at the file's size is a success with zero bytes, not an error.
    auto at_end = version.send_file(fds[0], file_, content_.size(), 100);
    ASSERT_TRUE(at_end.has_value()) << at_end.error();
    EXPECT_EQ(*at_end, 0u);

    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    std::uint64_t offset = 0;
    std::size_t sent_before_full = 0;
    int error = 0;
    // Nobody reads: the socket fills, well before a few rounds of the whole file.
    for (int round = 0; round < 1000 && error == 0; ++round) {
      auto sent = version.send_file(fds[0], file_, offset, content_.size() - offset);
      if (!sent) {
        error = sent.error();
      } else {
        sent_before_full += *sent;
        // Wrapping keeps the offset below the size, so end of file cannot be mistaken for a full
        // socket.
        offset = (offset + *sent) % content_.size();
      }
    }
    EXPECT_EQ(error, EAGAIN);
    EXPECT_GT(sent_before_full, 0u);

    ::close(fds[1]);
    auto gone = version.send_file(fds[0], file_, 0, 1000);
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error() == EPIPE || gone.error() == ECONNRESET) << gone.error();
    ::close(fds[0]);
  }
}

TEST_F(SendFileTest, ReadAheadTakesAFileAndRefusesAClosedDescriptor) {
  for (const Version& version : kVersions) {
    EXPECT_EQ(version.read_ahead(file_, 4096, 65536), 0) << version.name;
    // The error number is the return value itself; errno is not consulted.
    EXPECT_EQ(version.read_ahead(-1, 0, 65536), EBADF) << version.name;
  }
}

}  // namespace
}  // namespace app::base::os
