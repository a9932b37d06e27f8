// Stand-in for the main frame until the real one is built: the top-level
// window with its title and size; closing it ends the program.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>

class MainFrame : public QWidget {
  Q_OBJECT

 public:
  MainFrame();
  ~MainFrame() override;
  // Creates the window with the title and outer rectangle.
  bool Create(const QString& title, const QRect& rect);
};
