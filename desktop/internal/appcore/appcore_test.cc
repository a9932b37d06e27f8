#include <gtest/gtest.h>

#include "desktop/internal/appcore/app.h"

namespace kelpa::appcore {
namespace {

TEST(AppcoreTest, ConversationKeys) {
  struct Row { const char* sender; const char* type; const char* target; const char* key; };
  for (const Row& r : {Row{"B", "user", "me", "user:B"}, Row{"me", "user", "B", "user:B"},
                       Row{"B", "group", "G", "group:G"}, Row{"me", "group", "G", "group:G"}}) {
    ChatMessage m;
    m.SenderID = r.sender;
    m.TargetType = r.type;
    m.TargetID = r.target;
    EXPECT_EQ(ConversationKey(m, "me"), r.key);
  }
  v1::Message unknown;
  unknown.set_target_type(v1::TARGET_UNKNOWN);
  EXPECT_EQ(FromServerMessage(unknown).TargetType, "user");
  unknown.set_target_type(static_cast<v1::TargetType>(9));
  EXPECT_EQ(FromServerMessage(unknown).TargetType, "user");
}

TEST(AppcoreTest, SanitizeUNCComponent) {
  struct Row { const char* in; const char* out; };
  for (const Row& r : {Row{"li/ming", "li_ming"}, Row{"photos:2024", "photos_2024"}, Row{"  ", "_"},
                       Row{"", "_"}, Row{"a\"*<>?\\|b", "a_______b"}, Row{"\x01x", "_x"},
                       Row{"\xe3\x80\x80张三 ", "张三"}, Row{"a b", "a b"}}) {
    EXPECT_EQ(sanitizeUNCComponent(r.in), r.out) << r.in;
  }
  EXPECT_EQ(uncShareSegment("li/ming", "photos:2024"), "li_ming@photos_2024");
}

}  // namespace
}  // namespace kelpa::appcore
