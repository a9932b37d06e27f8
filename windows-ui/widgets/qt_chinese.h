// Qt's own texts (file choosers, message-box buttons, edit menus) in
// Simplified Chinese, as every other text of the UI.
#pragma once

// Installs Qt's Simplified Chinese translations once per application; false
// when they are not installed (Qt's texts then stay English). Needs a
// QApplication.
bool LoadQtChinese();
