/*
 * Pins what callers can observe of the generated protobuf code: the registered file name, the
 * service's methods, JSON names, wire bytes and text form. Each test works from the generated
 * classes or their descriptors and shares no state with the others, so a failure points at one
 * changed part of the schema.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "rpc.pb.h"

namespace {

using google::protobuf::DescriptorPool;

TEST(RpcContractTest, RegistersUnderTheBareFileNameWithoutPackage) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("rpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "Service");
  // The front end's seven methods first, as they always were; the history's after them.
  const char* methods[] = {"Compress",         "Restore",       "Remove",  "CompressSync",
                           "Include",          "CompressProgress", "SubscribeTick", "History",
                           "RestoreHistory",   "ForgetHistory"};
  const int count = static_cast<int>(std::size(methods));
  // Asserted before the loop, because method(i) is valid only below method_count().
  ASSERT_EQ(service->method_count(), count);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(service->method(i)->name(), methods[i]);
    EXPECT_FALSE(service->method(i)->client_streaming());
    // Include, CompressProgress and SubscribeTick, at indexes 4 to 6, stream their replies.
    EXPECT_EQ(service->method(i)->server_streaming(), i >= 4 && i < 7) << methods[i];
  }
}

TEST(RpcContractTest, JsonNamesFollowTheContract) {
  CompressOptions options;
  options.set_output_dir("/out");
  options.set_targetsize(5);
  options.set_targetwidth(6);
  options.set_targetheight(7);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(options, &json).ok());
  // The numbers are quoted because protobuf's JSON form writes 64-bit integers as strings.
  EXPECT_EQ(json, R"({"outputDir":"/out","targetSize":"5","targetWidth":"6","targetHeight":"7"})");
}

TEST(RpcContractTest, CompressSyncResponseStartsAtFieldTwo) {
  CompressSyncResponse response;
  response.set_status(CompressSyncResponse::FAILED);
  std::string wire = response.SerializeAsString();
  EXPECT_EQ(wire, std::string("\x10\x01", 2));  // field 2, varint 1
  EXPECT_EQ(CompressSyncResponse::descriptor()->FindFieldByNumber(1), nullptr);
}

TEST(RpcContractTest, IdsArePacked) {
  IdsRequest request;
  request.add_ids(1);
  request.add_ids(300);
  // Tag 0x0a is (1 << 3) | 2, then a length of 3 bytes. 300 is 2 * 128 + 44, so it becomes 44 |
  // 0x80 = 0xac and then 0x02.
  EXPECT_EQ(request.SerializeAsString(), std::string("\x0a\x03\x01\xac\x02", 5));
}

TEST(RpcContractTest, TextFormPrintsEnumNames) {
  CompressProgressResponse event;
  event.set_id(3);
  event.set_status(CompressProgressResponse::FAILED);
  EXPECT_EQ(event.ShortDebugString(), "id: 3 status: FAILED");
}

}  // namespace
