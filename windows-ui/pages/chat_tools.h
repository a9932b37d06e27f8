// Connects the messages page's tool hooks to their windows: the emoji
// popup, the screenshot capture and the chat-info dialog.
#pragma once

#include "pages/messages_page.h"

void WireChatTools(MessagesPage& page);
