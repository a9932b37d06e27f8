/*
 * Tests the UI kit: scaling by DPI and its rounding, font sizes, text conversions, avatar drawing,
 * rounded rectangles and the sizing and centring of a modal dialog. The avatar tests render
 * through Avatar, reduce the picture to a 1-bit mask of the initial with WhiteMask, and compare
 * masks with Differ, so that discs of different palette colours can be compared glyph by glyph.
 * Png supplies real encoded bytes for the image path.
 */
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include "agent/agent_fixture.h"
#include "widgets/colors.h"
#include "widgets/drawing.h"
#include "widgets/dyn_dialog.h"
#include "widgets/fonts.h"
#include "widgets/scale.h"
#include "widgets/text.h"

namespace {

// Renders onto a transparent 100×100 canvas, so anything DrawAvatar leaves untouched keeps alpha
// 0.
QImage Avatar(const QString& name, const std::vector<uint8_t>& bytes = {}) {
  QImage img(100, 100, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  DrawAvatar(p, QRect(0, 0, 100, 100), bytes, name);
  return img;
}

// Which pixels the initial covers: white over the disc's own colour, judged
// by coverage so that discs of different colours compare alike.
QImage WhiteMask(const QImage& img) {
  QImage m(img.size(), QImage::Format_Mono);
  // The darkest channel of the fill tells coverage best.
  QRgb f = img.pixel(50, 6);
  // Picks the channel in which the fill is lowest, preferring red, then green, when two are equal.
  auto channel = [&](QRgb c) {
    int lo = std::min({qRed(f), qGreen(f), qBlue(f)});
    return lo == qRed(f) ? qRed(c) : lo == qGreen(f) ? qGreen(c) : qBlue(c);
  };
  int fill = channel(f);
  for (int y = 0; y < img.height(); y++)
    for (int x = 0; x < img.width(); x++) {
      // Example: a fill of 55 in that channel and a pixel of 205 give 150/200 = 0.75, so the pixel
      // is set; a pixel of 155 gives exactly 0.5 and stays clear.
      double cover = double(channel(img.pixel(x, y)) - fill) / (255 - fill);
      // Only fully opaque pixels count, so the antialiased rim of the disc against transparency
      // never enters the mask.
      m.setPixel(x, y, qAlpha(img.pixel(x, y)) == 255 && cover > 0.5 ? 1 : 0);
    }
  return m;
}

// Pixels in which two masks differ.
int Differ(const QImage& a, const QImage& b) {
  int n = 0;
  for (int y = 0; y < a.height(); y++)
    for (int x = 0; x < a.width(); x++) n += a.pixelIndex(x, y) != b.pixelIndex(x, y);
  return n;
}

// Encodes an 8×8 solid image as PNG bytes, as the avatar and bitmap loaders receive them.
std::vector<uint8_t> Png(QColor fill) {
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(fill);
  QByteArray b;
  QBuffer buf(&b);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return std::vector<uint8_t>(b.begin(), b.end());
}

}  // namespace

class UiKitTest : public QObject {
  Q_OBJECT

 private slots:
  void scaleFollowsDpi_data() {
    QTest::addColumn<int>("dpi");
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("scaled28");
    QTest::addColumn<int>("scaled76");
    // Each row gives the expected percent scale and two sizes scaled by it: 120 DPI gives 125%, so
    // 28 → 35 and 76 → 95; 144 DPI gives 150%, so 28 → 42 and 76 → 114.
    QTest::newRow("96") << 96 << 100 << 28 << 76;
    // DPI below 96 does not scale the UI down.
    QTest::newRow("72 stays 100") << 72 << 100 << 28 << 76;
    QTest::newRow("120") << 120 << 125 << 35 << 95;
    QTest::newRow("144") << 144 << 150 << 42 << 114;
  }
  void scaleFollowsDpi() {
    QFETCH(int, dpi);
    SetUiScale(UiScaleForDpi(dpi));
    QFETCH(int, scale);
    QCOMPARE(UiScale(), scale);
    QFETCH(int, scaled28);
    QFETCH(int, scaled76);
    QCOMPARE(Scaled(28), scaled28);
    QCOMPARE(Scaled(76), scaled76);
    // Restores the default so that later tests see a scale of 100.
    SetUiScale(100);
  }

  void scaleRoundsHalvesAwayFromZero() {
    // 5 × 1 / 2 = 2.5 rounds to 3 and -2.5 to -3; a zero divisor gives -1.
    QCOMPARE(MulDiv(5, 1, 2), 3);
    QCOMPARE(MulDiv(-5, 1, 2), -3);
    QCOMPARE(MulDiv(7, 3, 0), -1);
  }

  void screenScaleAtStartUp() {
    InitUiScale();  // the offscreen screen is 96 DPI
    QCOMPARE(UiScale(), 100);
  }

  void fontsFollowScreenDpi() {
    QCOMPARE(BodyFont().pixelSize(), 13);
    QCOMPARE(TitleFont().pixelSize(), 16);
    QCOMPARE(SmallFont().pixelSize(), 12);
    QCOMPARE(BoldFont().weight(), QFont::DemiBold);
    // These agree with points × DPI / 72: 10 × 144 / 72 = 20.
    QCOMPARE(FontPixelHeight(10, 144), 20);
    QCOMPARE(FontPixelHeight(12, 144), 24);
    QCOMPARE(FontPixelHeight(9, 144), 18);
  }

  void textConversions() {
    QCOMPARE(Utf8ToUtf16(""), std::u16string());
    QCOMPARE(Utf16ToUtf8(std::u16string()), std::string());
    QCOMPARE(Utf8ToUtf16("张三 abc"), std::u16string(u"张三 abc"));
    QCOMPARE(Utf16ToUtf8(std::u16string(u"禾汀")), std::string("禾汀"));
    // The invalid byte 0xFF becomes one U+FFFD between the valid letters.
    QCOMPARE(Utf8ToUtf16("a\xff" "b"), std::u16string(u"a\uFFFDb"));
    std::u16string lone = u"x";
    lone.push_back(char16_t(0xD800));
    // A trailing high surrogate comes out as the three UTF-8 bytes of U+FFFD.
    QCOMPARE(Utf16ToUtf8(lone), std::string("x\xEF\xBF\xBD"));
    // The surrogate pair becomes one four-byte sequence, not two replacements.
    QCOMPARE(Utf16ToUtf8(std::u16string(u"\U0001F600")), std::string("\xF0\x9F\x98\x80"));
    // Built with an explicit length of 5 so that the zero byte stays in the input.
    QCOMPARE(Utf8ToCString(std::string("ab\0cd", 5)), QStringLiteral("ab"));
  }

  void avatarDisc_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("index");
    QTest::newRow("abc") << QStringLiteral("abc") << 5;
    QTest::newRow("张三") << QStringLiteral("张三") << 4;
    // A null name still picks a palette entry.
    QTest::newRow("empty") << QString() << 1;
  }
  void avatarDisc() {
    QFETCH(QString, name);
    QFETCH(int, index);
    QImage img = Avatar(name);
    // Inside the disc, away from the initial: the palette colour.
    QCOMPARE(img.pixel(50, 6), AvatarPalette[index]);
    QCOMPARE(img.pixel(6, 50), AvatarPalette[index]);
    // Outside the disc: untouched.
    QCOMPARE(qAlpha(img.pixel(1, 1)), 0);
    QVERIFY(!WhiteMask(img).isNull());
  }

  void avatarInitialIsFirstUnitUnchanged() {
    // Same glyph over discs of different colours: at most a few edge pixels
    // fall either way; another glyph differs widely.
    auto same = [](const char* a, const char* b) {
      // Up to 6 differing pixels still count as the same glyph, allowing for edge pixels that land
      // differently on another fill.
      return Differ(WhiteMask(Avatar(QString::fromUtf8(a))), WhiteMask(Avatar(QString::fromUtf8(b)))) <= 6;
    };
    QVERIFY(same("abc", "axy"));
    // Case matters: the initial is the first unit as it stands, not folded.
    QVERIFY(!same("abc", "Abc"));
    QVERIFY(!same("abc", "bac"));
    QVERIFY(same("张三", "张"));
    QVERIFY(!same("张三", "三张"));
    // An empty name draws the same initial as "?".
    QVERIFY(same("", "?"));
    int white = 0;
    QImage m = WhiteMask(Avatar("abc"));
    for (int y = 0; y < 100; y++)
      for (int x = 0; x < 100; x++) white += m.pixelIndex(x, y);
    // Without this, two empty masks would make every "same" check above pass.
    QVERIFY2(white > 50, "the initial is drawn");
  }

  void avatarImage() {
    // Decodable bytes replace the coloured disc with the picture.
    QVERIFY(Avatar("abc", Png(Qt::red)) != Avatar("abc"));
    QImage img = Avatar("abc", Png(Qt::red));
    QCOMPARE(img.pixel(50, 50), qRgb(255, 0, 0));
    QCOMPARE(qAlpha(img.pixel(1, 1)), 0);  // clipped to the disc
    // Bytes that do not decode draw the disc, exactly as no bytes do.
    QCOMPARE(Avatar("abc", {0x89, 'P', 'N', 'G', 1, 2, 3}), Avatar("abc"));
    // An empty or undecodable buffer gives a null image.
    QVERIFY(LoadBitmapFromBytes({}).isNull());
    QVERIFY(LoadBitmapFromBytes({1, 2, 3}).isNull());
    QCOMPARE(LoadBitmapFromBytes(Png(Qt::blue)).size(), QSize(8, 8));
  }

  void roundRect() {
    QImage img(40, 20, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    // A 40×20 rectangle with radius 8: the corner (0, 0) lies outside the rounding, while (20, 0)
    // on the straight top edge is filled.
    FillRoundRect(p, QRectF(0, 0, 40, 20), 8, kAccentColor);
    p.end();
    // The ORed 0xFF000000 supplies the opaque alpha that the colour constant is compared without.
    QCOMPARE(img.pixel(20, 10), 0xFF000000u | kAccentColor);
    QCOMPARE(qAlpha(img.pixel(0, 0)), 0);
    QCOMPARE(img.pixel(20, 0), 0xFF000000u | kAccentColor);
  }

  void runModalScalesAndCentres() {
    // At 150% the requested 380×360 must come out as 570×540.
    SetUiScale(150);
    QWidget owner;
    owner.setGeometry(200, 100, 1000, 800);
    owner.show();
    QSize size;
    QPoint centre;
    QString title;
    // Fires once RunModal's own event loop is running, records the dialog's frame and rejects it
    // so that RunModal returns.
    QTimer::singleShot(0, [&] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w) return;
      size = w->frameGeometry().size();
      centre = w->frameGeometry().center();
      title = w->windowTitle();
      static_cast<QDialog*>(w)->reject();
    });
    DynDialog dlg;
    int rc = dlg.RunModal(380, 360, QStringLiteral("禾汀 Tovari 登录"), &owner);
    // Reset before the comparisons, since a failing QCOMPARE returns from the test and would leave
    // the scale at 150.
    SetUiScale(100);
    QCOMPARE(rc, int(QDialog::Rejected));
    QCOMPARE(size, QSize(570, 540));
    QCOMPARE(title, QStringLiteral("禾汀 Tovari 登录"));
    // Centring halves the sizes in integers, so a couple of pixels of offset are allowed.
    QVERIFY2((centre - owner.frameGeometry().center()).manhattanLength() <= 2,
             "centred on its owner");
    // The dialog font stays at the 13-pixel body size even though the UI scale was 150.
    QCOMPARE(dlg.font().pixelSize(), 13);
  }
};

UI_TEST_MAIN(UiKitTest)
#include "ui_kit_test.moc"
