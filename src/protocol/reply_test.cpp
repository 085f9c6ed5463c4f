/*
 * Compares the exact bytes write_reply gives for a default reply, a filled one and the bad-request
 * one, so member order, explicit nulls and the closing line feed are all pinned. One Reply is
 * changed from step to step, so the checks on it depend on their order.
 */
#include "protocol/reply.hpp"

#include <gtest/gtest.h>

namespace tvx::protocol {
namespace {

TEST(WriteReply, FieldOrderNullsAndCounters) {
  EXPECT_EQ(write_reply(Reply{}),
            R"({"ok":true,"state":"disconnected","error":null,"message":null,"blocked":false,"kill_switch":false,)"
            R"("ipv6_guard":false,"block_ads":false,"ads_blocked":0})"
            "\n");
  Reply r;
  r.state = "connected";
  r.error = "dropped";
  r.message = "caf\xC3\xA9 \"x\"";
  r.rx = 3400;
  r.tx = 1200;
  r.kill_switch = r.ipv6_guard = r.block_ads = true;
  // The largest unsigned 64-bit value, 2^64 - 1, has to come out digit for digit; passing through
  // a double would round it to 18446744073709551616.
  r.ads_blocked = 18446744073709551615ULL;
  EXPECT_EQ(write_reply(r),
            "{\"ok\":true,\"state\":\"connected\",\"error\":\"dropped\",\"message\":\"caf\xC3\xA9 \\\"x\\\"\","
            "\"rx\":3400,\"tx\":1200,\"blocked\":false,\"kill_switch\":true,\"ipv6_guard\":true,\"block_ads\":true,"
            "\"ads_blocked\":18446744073709551615}\n");
  r.tx.reset();  // one counter alone is never written
  EXPECT_EQ(write_reply(r).find("\"rx\""), std::string::npos);
  EXPECT_EQ(write_reply(bad_request_reply()),
            R"({"ok":false,"state":"disconnected","error":"bad_request","message":null,"blocked":false,)"
            R"("kill_switch":false,"ipv6_guard":false,"block_ads":false,"ads_blocked":0})"
            "\n");
}

}  // namespace
}  // namespace tvx::protocol
