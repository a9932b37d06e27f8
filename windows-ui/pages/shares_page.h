// The shares page: the user's own shares and those of friends. For now it
// answers the main frame's refresh; the lists and panes come later.
#pragma once

#include "widgets/content_page.h"

class SharesPage : public ContentPage {
  Q_OBJECT

 public:
  explicit SharesPage(QWidget* parent = nullptr) : ContentPage(parent) {}

  void Reload() { reloads++; }

  int reloads = 0;
};
