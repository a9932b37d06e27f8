/*
 * Fills three hooks on the messages page: emoji picks are inserted into its input, screenshots
 * come from the capture helper, and the chat-info dialog runs on the stack with its outcome fields
 * copied into a ChatInfoResult.
 */
#include "pages/chat_tools.h"

#include "dialogs/chat_info_dialog.h"
#include "pages/emoji_popup.h"
#include "pages/shot_overlay.h"

void WireChatTools(MessagesPage& page) {
  page.openEmoji = [&page](QPoint anchor) {
    auto* popup = new EmojiPopup;  // deletes itself when closed
    popup->onPick = [&page](const QString& text) { page.InsertIntoInput(text); };
    popup->ShowAt(&page, anchor);
  };
  page.captureScreenshot = [] { return shot::CaptureScreenshot(); };
  page.openChatInfo = [&page](const std::string& key, const QString& title) {
    ChatInfoDialog dlg;
    dlg.Run(&page, key, title);
    return ChatInfoResult{dlg.changed, dlg.historyCleared, dlg.openKey, dlg.openTitle};
  };
}
