// What the client reads of the service's trailers: grpc-message is percent-encoded by the
// service and decoded here with the shared helper.
#include <gtest/gtest.h>

#include "app/base/text.h"
#include "app/web/grpcweb/frame_codec.h"

namespace app::client {
namespace {

TEST(GrpcCallTest, PercentDecodeUndoesTheServiceEncoding) {
  for (std::string text : {std::string("COMPRESS_LARGER"), std::string("50% done: a\r\nb"),
                           std::string("caf\xc3\xa9 \x01\x7f%")}) {
    EXPECT_EQ(base::PercentDecode(web::grpcweb::PercentEncode(text)), text);
  }
  EXPECT_EQ(base::PercentDecode("%4a%4A"), "JJ");
  EXPECT_EQ(base::PercentDecode("100%"), "100%");
  EXPECT_EQ(base::PercentDecode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace app::client
