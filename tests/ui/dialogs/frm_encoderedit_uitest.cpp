// The encoder editor on the offscreen platform: its lists per format, the
// format codes it stores (custom encoders, the Windows Media entry known by
// its code even beside a custom encoder named "WMA"), OK without a format,
// port limits, refused input that leaves everything as it was, the loading
// and storing edge cases, and its translation. No output runs here.
#include "ui/dialogs/frm_encoderedit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/model/BaseType.h"
#include "ui/controls/WoxURLLabel.h"
#include "ui/dialogs/frm_encoderwizard.h"
#include "ui/main/umxmain.h"

namespace {

// Gives UTF-8, so results compare directly with the byte escapes in the expected strings and print
// readably on failure.
std::string S(const QString& text) { return text.toStdString(); }

// A caption as read, without its mnemonic mark.
std::string Caption(const QLabel* label) { return S(QString(label->text()).remove('&')); }

// The texts of a list's entries.
std::vector<std::string> Entries(const QComboBox& list) {
  // Keeps the list's own order and repeats, so comparing the result also checks the position of
  // each entry.
  std::vector<std::string> texts;
  for (int k = 0; k < list.count(); ++k) texts.push_back(S(list.itemText(k)));
  return texts;
}

// Owns the settings and the one editor open at a time. A test prepares the settings, calls Open,
// changes widgets, presses OK or Cancel and then reads the settings back. The editor holds a plain
// pointer to the settings, so they have to outlive it.
class EncoderEditTest : public testing::Test {
 protected:
  void SetUp() override { settings_ = std::make_unique<TBroadcastSettings>(); }
  // The editor goes first because it points into the settings. Both must be gone here: baseType_
  // is declared after the two pointers and is therefore destroyed before them, so leaving the work
  // to the destructors would tear down the base module while they still exist.
  void TearDown() override {
    form_.reset();
    settings_.reset();
  }

  // A custom encoder has no code of its own. Its format code is 7 plus its position in this list,
  // so the first name given becomes 7 and the second 8.
  void AddCustomEncoders(const std::vector<std::string>& names) {
    TOutputsLockGuard lock;
    for (const auto& name : names) {
      TCustomEncoder& encoder = settings_->CustomEncoders().Add();
      encoder.Name(name);
      encoder.CommandLine("oggenc -b {Bitrate} -");
    }
  }
  // Takes the outputs lock itself. Tests keep the returned reference while the editor runs and
  // read the outcome of OK through it, which relies on the editor changing the stored output in
  // place instead of replacing it.
  TBroadcastOutput& AddOutput(const std::string& server, int format) {
    TOutputsLockGuard lock;
    TBroadcastOutput& output = settings_->BOutputs().Add();
    output.sServer(server);
    output.iFormat(format);
    return output;
  }
  // Takes no lock; the callers hold a TOutputsLockGuard while they read the fields of the output.
  TBroadcastOutput& Output(std::size_t index) { return settings_->BOutputs().Items(index); }
  std::size_t OutputCount() const { return settings_->BOutputs().Count(); }

  // The editor for output `index` (-1: a new one), shown.
  TEncoderEditFrm& Open(int index, const std::string& langFile = {}) {
    // Assigning the new editor destroys the one before it, so a reference from an earlier Open
    // must not be used after this call.
    form_ = std::make_unique<TEncoderEditFrm>();
    // The constructor gets no arguments, so index, settings and language have to be set before
    // show(); the tests expect filled and translated fields as soon as Open returns.
    form_->Idx = index;
    form_->BroadcastSettings = settings_.get();
    form_->LangFilePath = langFile;
    form_->LangFileSect = "Encoder";
    form_->show();
    return *form_;
  }

  // Presses OK; the text of a message box it showed (answered with its
  // default button), empty when none showed.
  std::string PressOk() {
    // A message box runs its own event loop inside click(), so nothing after the click would run
    // until somebody answered it. The timer fires within that loop and does so. If no box appears,
    // click() simply returns, the timer ends with this function and the text stays empty.
    std::string shown;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      shown = S(box->text());
      // Stopped before the button is pressed, so one box is answered per call.
      timer.stop();
      box->defaultButton() ? box->defaultButton()->click() : box->buttons().front()->click();
    });
    timer.start();
    form_->Button1->click();
    return shown;
  }
  // A dialog's result starts out as Rejected, so an editor that refused OK and is still open also
  // counts as not accepted.
  bool Accepted() const { return form_->result() == QDialog::Accepted; }
  // Picks the first entry with that text. A text that is not in the list gives index -1 and clears
  // the selection, which the later checks of the stored format would show.
  void SelectEntry(QComboBox& list, const std::string& text) { list.setCurrentIndex(list.findText(QString::fromStdString(text))); }

  std::unique_ptr<TBroadcastSettings> settings_;
  std::unique_ptr<TEncoderEditFrm> form_;

 private:
  // Built together with the fixture object, hence before SetUp creates the settings.
  TBaseTypeModule baseType_;
};

// Checks the lists of a new output first, then the code behind each format entry, and finally the
// way back: outputs stored with those codes must open on the same entries and survive an unchanged
// OK.
TEST_F(EncoderEditTest, ListsHoldTheirValuesAndEachFormatEntryStoresItsCodeWithTheBitrateListOnlyWhereItCounts) {
  AddCustomEncoders({"My Opus", "Speex"});
  TEncoderEditFrm& form = Open(-1);
  EXPECT_EQ(Entries(*form.cbFormat),
            (std::vector<std::string>{"MP3", "OGG", "AAC", "AAC+", "FLAC", "OPUS", "My Opus", "Speex"}));
  EXPECT_EQ(Entries(*form.cb_Bitrate),
            (std::vector<std::string>{"8", "12", "16", "20", "24", "28", "32", "40", "48", "56", "64", "72", "80", "88",
                                      "96", "112", "128", "144", "160", "192", "224", "256", "320"}));
  EXPECT_EQ(S(form.cb_Bitrate->currentText()), "128");
  EXPECT_EQ(form.cb_Bitrate->maxVisibleItems(), 12);
  EXPECT_EQ(Entries(*form.cbSampleFreq),
            (std::vector<std::string>{"11025", "22050", "32000", "44100", "48000", "88200", "96000", "192000"}));
  EXPECT_EQ(S(form.cbSampleFreq->currentText()), "44100");
  EXPECT_EQ(Entries(*form.cbChans), (std::vector<std::string>{"mono", "stereo"}));
  EXPECT_EQ(form.cbChans->currentIndex(), 1);
  EXPECT_EQ(Entries(*form.cbMetaEnc), (std::vector<std::string>{"Auto", "ANSI", "UTF-8"}));
  EXPECT_EQ(form.uAutoReconnect->value(), 10);
  for (QComboBox* list : form.findChildren<QComboBox*>()) EXPECT_FALSE(list->isEditable()) << S(list->objectName());

  struct FormatCase {
    std::string entry;
    int stored;
    bool bitrate;
  };
  // FLAC is the one entry without a bitrate. The two custom encoders get 7 and 8 from their
  // positions.
  const FormatCase cases[] = {{"MP3", ofMP3, true},   {"OGG", ofOGG, true},   {"AAC", ofAAC, true},
                              {"AAC+", ofAACPlus, true}, {"FLAC", ofFLAC, false}, {"OPUS", ofOPUS, true},
                              {"My Opus", 7, true},   {"Speex", 8, true}};
  // An ordinary address, since one starting with "WMA=" would select and lock the format.
  form.ed_server->setText("127.0.0.1:8000/live");
  for (const auto& c : cases) {
    SelectEntry(*form.cbFormat, c.entry);
    EXPECT_EQ(form.cb_Bitrate->isEnabled(), c.bitrate) << c.entry;
    EXPECT_EQ(form.findChild<QLabel*>("lbBitrate")->isEnabled(), c.bitrate) << c.entry;
    EXPECT_EQ(form.SelectedFormat(), c.stored) << c.entry;
  }
  // Each stored code opens with its entry again.
  for (const auto& c : cases) AddOutput("127.0.0.1:8000/live", c.stored);
  // The settings held no outputs before the loop above, so output i belongs to case i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TEncoderEditFrm& edit = Open(static_cast<int>(i));
    EXPECT_EQ(S(edit.cbFormat->currentText()), cases[i].entry);
    EXPECT_EQ(edit.cb_Bitrate->isEnabled(), cases[i].bitrate) << cases[i].entry;
    EXPECT_TRUE(PressOk().empty());
    // Taken after OK has finished and released at the end of the pass, before the next editor
    // opens.
    TOutputsLockGuard lock;
    EXPECT_EQ(Output(i).iFormat(), cases[i].stored) << cases[i].entry;
  }
}

// Two entries with the same text can stand in the list here, so indexes and codes are checked, not
// captions. Positions 0 to 5 are the built-in formats, 6 and 7 the custom encoders "WMA" (code 7)
// and "Speex" (code 8), and 8 is the real Windows Media entry while it is present.
TEST_F(EncoderEditTest, TheWindowsMediaEntryIsKnownByItsCodeNotByACustomEncoderNamedWMA) {
  AddCustomEncoders({"WMA", "Speex"});
  AddOutput("127.0.0.1:8000/live", 7);  // custom encoder "WMA"
  AddOutput("WMA=8080;5", ofWMA);

  // The custom encoder named "WMA" opens as itself and is stored as itself.
  TEncoderEditFrm& custom = Open(0);
  EXPECT_EQ(custom.cbFormat->currentIndex(), 6);
  EXPECT_EQ(custom.cbFormat->count(), 8);
  EXPECT_TRUE(custom.cbFormat->isEnabled());
  EXPECT_EQ(custom.SelectedFormat(), 7);

  // A Windows Media address adds the real entry after the custom encoders,
  // selects and locks it; OK stores 6.
  custom.ed_server->setText("WMA=http://wms.example.com:8080/point");
  ASSERT_EQ(custom.cbFormat->count(), 9);
  EXPECT_EQ(custom.cbFormat->currentIndex(), 8);
  EXPECT_FALSE(custom.cbFormat->isEnabled());
  EXPECT_EQ(custom.SelectedFormat(), ofWMA);
  // Leaving the Windows Media address removes only that entry and selects
  // the output's stored format again: the custom encoder "WMA".
  custom.ed_server->setText("127.0.0.1:8000/live");
  EXPECT_EQ(Entries(*custom.cbFormat),
            (std::vector<std::string>{"MP3", "OGG", "AAC", "AAC+", "FLAC", "OPUS", "WMA", "Speex"}));
  // Index 6 again: the stored code is still 7, because nothing has been written before OK.
  EXPECT_EQ(custom.cbFormat->currentIndex(), 6);
  EXPECT_TRUE(custom.cbFormat->isEnabled());
  // Entering the address a second time shows that the entry can return after its removal, and this
  // time OK stores it.
  custom.ed_server->setText("WMA=http://wms.example.com:8080/point");
  EXPECT_TRUE(PressOk().empty());
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(Output(0).iFormat(), ofWMA);
  }

  // A stored Windows Media output opens on the real entry, not on the
  // custom encoder of that name; choosing the custom one stores 7.
  TEncoderEditFrm& wma = Open(1);
  EXPECT_EQ(wma.cbFormat->currentIndex(), 8);
  EXPECT_EQ(wma.SelectedFormat(), ofWMA);
  wma.ed_server->setText("127.0.0.1:8000/live");
  EXPECT_EQ(wma.cbFormat->currentIndex(), -1) << "the stored format 6 has no entry without its address";
  // The real entry left with its address, so this text now matches just the custom encoder at
  // index 6.
  SelectEntry(*wma.cbFormat, "WMA");
  EXPECT_TRUE(PressOk().empty());
  TOutputsLockGuard lock;
  EXPECT_EQ(Output(1).iFormat(), 7);
  EXPECT_EQ(Output(1).sServer(), "127.0.0.1:8000/live");
}

TEST_F(EncoderEditTest, OkWithoutAFormatAsksForOneAndStoresNothing) {
  AddCustomEncoders({"Speex"});
  // With a single custom encoder 7 is the highest code in use, so 9 matches no entry and the list
  // opens without a selection.
  TBroadcastOutput& output = AddOutput("127.0.0.1:8000/live", 9);  // its custom encoder was deleted
  TEncoderEditFrm& form = Open(0);
  EXPECT_EQ(form.cbFormat->currentIndex(), -1);
  // Differs from the output's 128, so a bitrate written before the format was checked would show
  // up below.
  form.cb_Bitrate->setCurrentIndex(form.cb_Bitrate->findText("64"));
  EXPECT_EQ(PressOk(), "Choose an encoder type.");
  EXPECT_FALSE(Accepted());
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.PageControl1->currentWidget(), form.tsEncoderC);
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(output.iFormat(), 9);
    EXPECT_EQ(output.iBitrate(), 128) << "nothing is written half-way";
  }
  // Goes on in the same editor: the refusal kept the chosen 64, which is stored once a format is
  // there.
  SelectEntry(*form.cbFormat, "OGG");
  EXPECT_TRUE(PressOk().empty());
  EXPECT_TRUE(Accepted());
  TOutputsLockGuard lock;
  EXPECT_EQ(output.iFormat(), ofOGG);
  EXPECT_EQ(output.iBitrate(), 64);
}

// A new output has no stored format to return to, so the editor must remember what was selected
// before the Windows Media address took over. Otherwise the removed entry would leave the list at
// -1.
TEST_F(EncoderEditTest, ANewOutputLeavingAWindowsMediaAddressGoesBackToItsFormatNeverMinusOne) {
  TEncoderEditFrm& form = Open(-1);
  SelectEntry(*form.cbFormat, "OPUS");
  form.ed_server->setText("WMA=8080;5");
  EXPECT_EQ(form.SelectedFormat(), ofWMA);
  form.ed_server->setText("127.0.0.1:8000/live");
  EXPECT_EQ(form.SelectedFormat(), ofOPUS);
  EXPECT_TRUE(form.cbFormat->isEnabled());
  EXPECT_TRUE(PressOk().empty());
  ASSERT_EQ(OutputCount(), 1u);
  TOutputsLockGuard lock;
  EXPECT_EQ(Output(0).iFormat(), ofOPUS);
}

TEST_F(EncoderEditTest, PortFieldsStopAt65535) {
  TEncoderEditFrm& form = Open(-1);
  form.ed_server->setText("127.0.0.1:8000/live");
  // With the relay off its fields are disabled, and a disabled field takes no key presses.
  form.rbUseRelay->setChecked(true);
  form.PageControl1->setCurrentWidget(form.tsEncoderStats);
  form.edRelayPort->setFocus();
  // Typed digit by digit, the fifth digit that would pass 65535 is refused.
  for (const char* typed : {"70000", "65536"}) {
    form.edRelayPort->clear();
    for (const char* c = typed; *c; ++c) {
      // Real key events are needed because setText() does not ask the field's validator. Qt
      // numbers the digit keys in sequence, so the digit's value can be added to Key_0.
      QKeyEvent press(QEvent::KeyPress, Qt::Key_0 + (*c - '0'), Qt::NoModifier, QString(QChar(*c)));
      QApplication::sendEvent(form.edRelayPort, &press);
    }
    // The first four digits stay and the fifth is dropped: "70000" leaves 7000, "65536" leaves
    // 6553.
    EXPECT_EQ(S(form.edRelayPort->text()), std::string(typed).substr(0, 4)) << typed;
  }
  QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  QApplication::sendEvent(form.edRelayPort, &letter);
  // Still the 6553 left by the last pass of the loop; the letter added nothing.
  EXPECT_EQ(S(form.edRelayPort->text()), "6553");

  // A port that got there otherwise (a settings file) is refused at OK, as
  // are 0 and ports in the server address.
  form.edRelayServerAddress->setText("stats.example.com");
  form.edRelayPort->setText("70000");
  EXPECT_EQ(PressOk(), "The port must be a number from 1 to 65535.");
  form.edRelayPort->setText("0");
  EXPECT_EQ(PressOk(), "The port must be a number from 1 to 65535.");
  EXPECT_EQ(form.PageControl1->currentWidget(), form.tsEncoderStats);
  // The relay port is now valid, so the next refusal can come from the server address alone, and
  // the editor has to move from the statistics page to the connection page.
  form.edRelayPort->setText("65535");
  form.ed_server->setText("127.0.0.1:65536/live");
  EXPECT_EQ(PressOk(), "The port must be a number from 1 to 65535.");
  EXPECT_EQ(form.PageControl1->currentWidget(), form.tsEncoderC);
  EXPECT_EQ(OutputCount(), 0u);
  form.ed_server->setText("127.0.0.1:65535/live");
  EXPECT_TRUE(PressOk().empty());
  ASSERT_EQ(OutputCount(), 1u);
  TOutputsLockGuard lock;
  // Host and port are separate fields in the editor but one "host:port" text in the settings.
  EXPECT_EQ(Output(0).sRelayAddress(), "stats.example.com:65535");
}

TEST_F(EncoderEditTest, BadInputShowsAMessageKeepsThePageAndChangesNothing) {
  TBroadcastOutput& output = AddOutput("127.0.0.1:8000/live", ofMP3);
  {
    TOutputsLockGuard lock;
    output.sStreamTitle("Old");
    output.sRelayAddress("stats.example.com:8001");
  }
  // One bad field, with the message OK must show and the page it must bring to the front.
  struct BadCase {
    const char* field;  // objectName
    std::string text;
    std::string message;
    const char* page;
  };
  const BadCase cases[] = {
      {"ed_server", "radio example.com:8000/live", "The server address must not contain spaces.", "tsEncoderC"},
      {"ed_server", "radio.example.com:8000:9000", "The server address holds more than one \":\".", "tsEncoderC"},
      {"ed_server", "radio.example.com:8000,1,2", "The server address holds more than one \",\".", "tsEncoderC"},
      {"ed_server", "radio.example.com:8000/",
       "An Icecast address needs a mount point after the port, e.g. \"/live\".", "tsEncoderC"},
      {"ed_server", "radio.example.com:0", "The port must be a number from 1 to 65535.", "tsEncoderC"},
      {"ed_server", "radio.example.com:70000", "The port must be a number from 1 to 65535.", "tsEncoderC"},
      {"ed_title", "Radio\t\xC3\x9C" "ber",
       "Station information is sent in the stream's headers, which cannot carry line breaks, tabs or other "
       "control characters. Please remove them.",
       "tsEncoderS"},
      {"ed_genre", "Caf\xC3\xA9\x7F",
       "Station information is sent in the stream's headers, which cannot carry line breaks, tabs or other "
       "control characters. Please remove them.",
       "tsEncoderS"},
      {"edRelayServerAddress", "stats.example.com:8001",
       "Enter the port in its own field, not after the address.", "tsEncoderStats"},
      {"edRelayServerAddress", "stats example.com", "The server address must not contain spaces.", "tsEncoderStats"},
  };
  for (const auto& c : cases) {
    // A fresh editor for each row, because a refused one keeps what was typed and would carry one
    // row's fault into the next.
    TEncoderEditFrm& form = Open(0);
    // Makes the relay host count in the check. It is also a change in itself, which must not reach
    // the output.
    form.rbUseRelay->setChecked(true);
    // Title and bitrate are valid changes beside the bad field. If OK stored fields while still
    // checking others, "New" or 192 would turn up in the output.
    form.ed_title->setText("New");
    form.cb_Bitrate->setCurrentIndex(form.cb_Bitrate->findText("192"));
    auto* field = form.findChild<QLineEdit*>(c.field);
    ASSERT_NE(field, nullptr) << c.field;
    field->setText(QString::fromStdString(c.text));
    // No case expects this page, so finding the expected one in front afterwards proves that OK
    // switched to it.
    form.PageControl1->setCurrentWidget(form.tsEncoderMeta);
    EXPECT_EQ(PressOk(), c.message) << c.field << " = " << c.text;
    EXPECT_FALSE(Accepted()) << c.text;
    EXPECT_EQ(S(form.PageControl1->currentWidget()->objectName()), c.page) << c.text;
    TOutputsLockGuard lock;
    EXPECT_EQ(output.sServer(), "127.0.0.1:8000/live") << c.text;
    EXPECT_EQ(output.sStreamTitle(), "Old") << c.text;
    // 128 is what a freshly added output holds; AddOutput sets only server and format.
    EXPECT_EQ(output.iBitrate(), 128) << c.text;
    EXPECT_FALSE(output.bUseRelay()) << c.text;
  }
  // A new output with bad input is never added.
  TEncoderEditFrm& added = Open(-1);
  added.ed_server->setText("radio.example.com:70000/live");
  EXPECT_FALSE(PressOk().empty());
  // The one output is the one added at the start of the test.
  EXPECT_EQ(OutputCount(), 1u);
  // Letters of other languages are station texts like any other.
  TEncoderEditFrm& german = Open(0);
  german.ed_title->setText(QString::fromUtf8("Radio \xC3\x9C" "ber"));
  german.ed_genre->setText(QString::fromUtf8("Caf\xC3\xA9"));
  EXPECT_EQ(PressOk(), "");
  EXPECT_TRUE(Accepted());
  TOutputsLockGuard lock;
  EXPECT_EQ(output.sStreamTitle(), "Radio \xC3\x9C" "ber");
  EXPECT_EQ(output.sStreamGenre(), "Caf\xC3\xA9");
}

// Covers stored values that the widgets cannot show as they are, and what OK makes of them. The
// first editor loads odd values and saves; the output is then altered directly and opened again
// for the second half.
TEST_F(EncoderEditTest, LoadingAndStoringEdgeCases) {
  TBroadcastOutput& output = AddOutput("127.0.0.1:8000/live", ofOGG);
  {
    TOutputsLockGuard lock;
    // A bitrate or sample rate missing from its list opens with no selection, and OK then stores
    // the defaults 128 and 44100 instead of something derived from index -1.
    output.iBitrate(100);       // not in the list
    output.iSampleRate(12345);  // not in the list
    // Stored in milliseconds but edited in seconds: 5000 shows as 5, and 7 is stored as 7000.
    output.ReconnectMS(5000);
    output.iChannels(1);
    output.iEncoding(meUTF8);
    // Split at the colon when loaded, host into one field and port into the other, and joined
    // again by OK.
    output.sRelayAddress("stats.example.com:8001");
    output.iRelayType(rtIcecast);
    output.sRelayMount("/live");
    output.bUseRelay(true);
    output.sPassword("source:secret");
  }
  TEncoderEditFrm& form = Open(0);
  EXPECT_EQ(form.cb_Bitrate->currentIndex(), -1);
  EXPECT_EQ(form.cbSampleFreq->currentIndex(), -1);
  EXPECT_EQ(form.uAutoReconnect->value(), 5);
  EXPECT_EQ(S(form.cbChans->currentText()), "mono");
  EXPECT_EQ(S(form.cbMetaEnc->currentText()), "UTF-8");
  EXPECT_EQ(S(form.edRelayServerAddress->text()), "stats.example.com");
  EXPECT_EQ(S(form.edRelayPort->text()), "8001");
  EXPECT_EQ(Caption(form.findChild<QLabel*>("lbRelayMount")), "Mount Point");
  EXPECT_TRUE(form.findChild<QLabel*>("lbRelayMount")->font().bold());
  EXPECT_TRUE(form.edRelayServerAddress->isEnabled());
  EXPECT_EQ(form.ed_Password->echoMode(), QLineEdit::Password);
  form.lb_showpass1Click();
  EXPECT_EQ(form.ed_Password->echoMode(), QLineEdit::Normal);
  // Holds even though bitrate and sample rate have no selection: a stored 100 that cannot be shown
  // does not count as edited.
  EXPECT_FALSE(form.EncoderChanged()) << "loading is no change";
  form.edDisplayName->setText("Only a name");
  form.uAutoReconnect->setValue(7);
  EXPECT_FALSE(form.EncoderChanged()) << "display name and reconnect time need no restart";
  EXPECT_TRUE(PressOk().empty());
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(output.iBitrate(), 128);
    EXPECT_EQ(output.iSampleRate(), 44100);
    EXPECT_EQ(output.ReconnectMS(), 7000);
    EXPECT_EQ(output.iChannels(), 1);
    EXPECT_EQ(output.sRelayAddress(), "stats.example.com:8001");
    EXPECT_EQ(output.sDisplayName(), "Only a name");
    EXPECT_EQ(output.sPassword(), "source:secret");
    // Half a second is less than the field's whole seconds can express; it must open as 1, not 0.
    output.ReconnectMS(500);
    output.sRelayAddress("");
    output.bUseRelay(false);
  }
  TEncoderEditFrm& again = Open(0);
  EXPECT_EQ(again.uAutoReconnect->value(), 1);
  EXPECT_FALSE(again.edRelayServerAddress->isEnabled());
  EXPECT_EQ(Caption(again.findChild<QLabel*>("lbRelayMount")), "Mount Point");
  // The constant serves as the list index, so the entries have to stay in the order of the relay
  // type constants.
  again.cbRelayServerType->setCurrentIndex(rtShoutcast);
  EXPECT_EQ(Caption(again.findChild<QLabel*>("lbRelayMount")), "Stream ID");
  EXPECT_FALSE(again.findChild<QLabel*>("lbRelayMount")->font().bold());
  again.cb_Bitrate->setCurrentIndex(again.cb_Bitrate->findText("192"));
  EXPECT_TRUE(again.EncoderChanged());
  EXPECT_TRUE(PressOk().empty());
  TOutputsLockGuard lock;
  // With the relay off an empty host is not refused, and the two empty fields are still joined by
  // the separator.
  EXPECT_EQ(output.sRelayAddress(), ":");
  EXPECT_EQ(output.iBitrate(), 192);
}

// Cancel is tried both on an existing output and on a new one, since a new one could also leave an
// extra entry behind.
TEST_F(EncoderEditTest, CancelChangesNothingAndAddsNothing) {
  TBroadcastOutput& output = AddOutput("127.0.0.1:8000/live", ofMP3);
  TEncoderEditFrm& edit = Open(0);
  edit.ed_server->setText("other.example.com:9000");
  edit.Button2->click();
  EXPECT_EQ(edit.result(), QDialog::Rejected);
  {
    TOutputsLockGuard lock;
    EXPECT_EQ(output.sServer(), "127.0.0.1:8000/live");
  }
  TEncoderEditFrm& add = Open(-1);
  add.ed_server->setText("other.example.com:9000");
  add.Button2->click();
  EXPECT_EQ(OutputCount(), 1u);
}

TEST_F(EncoderEditTest, TheConfigurationWizardLinkOpensTheWizardWhichFillsTheConnectionFields) {
  AddCustomEncoders({"Speex"});
  TBroadcastOutput& output = AddOutput("old.example.com:8000", ofOGG);
  TEncoderEditFrm& form = Open(0);
  form.InitFunction = InitEncoderEditFrm;
  bool wizardShown = false;
  // The wizard is modal and Click() does not return until it closes, so a timer has to operate it
  // from inside its event loop.
  QTimer driver;
  driver.setInterval(10);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* wizard = dynamic_cast<TEncoderWizardFrm*>(QApplication::activeModalWidget());
    if (!wizard) return;
    // Stopped first, so that a later tick cannot run these steps again on the same wizard.
    driver.stop();
    wizardShown = wizard->Ref_E == &form && wizard->parent() == &form;
    // It opens on the editor's address: Shoutcast v1 at old.example.com.
    EXPECT_TRUE(wizard->rbShoutcast1->isChecked());
    EXPECT_EQ(S(wizard->Edit1->text()), "old.example.com");
    wizard->rbIcecast->setChecked(true);
    // Leaves the page with the server kinds. The edits filled next belong to the Icecast page, and
    // the second Button2Click below finishes the wizard.
    wizard->Button2Click();
    wizard->Edit1->setText("ice.example.com");
    wizard->Edit2->setValue(8010);
    wizard->Edit3->setText("");
    wizard->Edit4->setText("secret");
    wizard->Edit5->setText("studio");
    wizard->Button2Click();
  });
  driver.start();
  form.lbEncoderWizard->Click();
  EXPECT_TRUE(wizardShown);
  // The wizard joins host, port and mount and supplies the slash that was not typed before
  // "studio".
  EXPECT_EQ(S(form.ed_server->text()), "ice.example.com:8010/studio");
  EXPECT_EQ(S(form.ed_Password->text()), "secret");
  EXPECT_TRUE(form.EncoderChanged());
  EXPECT_EQ(S(form.cbFormat->currentText()), "OGG") << "the format stays";
  EXPECT_TRUE(PressOk().empty());
  TOutputsLockGuard lock;
  EXPECT_EQ(output.sServer(), "ice.example.com:8010/studio");
  EXPECT_EQ(output.sPassword(), "secret");
}

TEST_F(EncoderEditTest, TheProgramsHookHidesTheTitleOptionsAndOtherFormsAreLeftAlone) {
  // Built by hand instead of through Open because the hook has to be set before the form is shown.
  form_ = std::make_unique<TEncoderEditFrm>();
  form_->BroadcastSettings = settings_.get();
  form_->InitFunction = InitEncoderEditFrm;
  form_->show();
  // isHidden() is true only for a widget hidden itself. isVisible() would also be false for
  // widgets on a tab that is not in front, and so prove nothing.
  for (QWidget* hidden : {static_cast<QWidget*>(form_->chCustomTitleFormat),
                          static_cast<QWidget*>(form_->edCustomTitleFormat),
                          static_cast<QWidget*>(form_->btFormatHelp), static_cast<QWidget*>(form_->chOverrideInfo)})
    EXPECT_TRUE(hidden->isHidden()) << S(hidden->objectName());
  EXPECT_FALSE(form_->chDoNotSendMetadata->isHidden());
  EXPECT_FALSE(form_->ed_title->isHidden());
  // A plain dialog holding a box of the same object name: the hook must not hide by name alone.
  // The box was not hidden explicitly, so isHidden() stays false although its dialog is never
  // shown.
  QDialog other;
  auto* box = new QCheckBox("chOverrideInfo", &other);
  box->setObjectName("chOverrideInfo");
  InitEncoderEditFrm(other);
  EXPECT_FALSE(box->isHidden());
}

TEST_F(EncoderEditTest, TranslatedFromTheGermanFileWithKeyboardMnemonics) {
  TEncoderEditFrm& form = Open(-1, std::string(BRENVOY_SOURCE_DIR) + "/res/Lang/De/pelmor.ini");
  EXPECT_EQ(S(form.windowTitle()), "Kodierer");
  EXPECT_EQ(S(form.PageControl1->tabText(0)), "Verbindung");
  EXPECT_EQ(S(form.PageControl1->tabText(3)), "Statistik");
  EXPECT_EQ(S(form.Button2->text()), "Abbrechen");
  EXPECT_EQ(S(form.sConfirm->text()), "Sind Sie sicher?");
  // The statistics password label takes the connection page's caption.
  EXPECT_EQ(Caption(form.findChild<QLabel*>("lbAdminPass")), "Passwort:");
  EXPECT_EQ(Caption(form.findChild<QLabel*>("lbRelayMount")), "Stream-ID");
  // Every label of a field and every check box and radio button of a page
  // has a mnemonic, unique within its page.
  for (int p = 0; p < form.PageControl1->count(); ++p) {
    // Collects the mnemonic letters of one page and starts empty for the next, so two pages may
    // share a letter.
    QString used;
    for (QObject* child : form.PageControl1->widget(p)->findChildren<QObject*>()) {
      QString text;
      // In a label the "&" works as a shortcut only with a buddy to pass the focus to, so other
      // labels are skipped.
      if (auto* label = qobject_cast<QLabel*>(child); label && label->buddy()) text = label->text();
      if (auto* button = qobject_cast<QAbstractButton*>(child); button && button != form.btFormatHelp) text = button->text();
      if (text.isEmpty()) continue;
      const auto at = text.indexOf('&');
      // ASSERT, because the lines below read the character after this position; with -1 they would
      // test the first letter instead.
      ASSERT_GE(at, 0) << S(text);
      // Compared in lower case, as "&S" and "&s" answer to the same key.
      EXPECT_FALSE(used.contains(text[at + 1].toLower())) << S(text);
      used += text[at + 1].toLower();
    }
  }
  EXPECT_EQ(S(form.findChild<QLabel*>("lbServer")->text()), "&Server:");
  // The encoding row is reached from left to right.
  std::vector<std::string> chain;
  // The focus chain is a ring, so the walk can start at cbFormat and run until four combo boxes
  // are found, passing over other widgets between them.
  for (QWidget* w = form.cbFormat; chain.size() < 4; w = w->nextInFocusChain())
    if (qobject_cast<QComboBox*>(w)) chain.push_back(S(w->objectName()));
  EXPECT_EQ(chain, (std::vector<std::string>{"cbFormat", "cb_Bitrate", "cbSampleFreq", "cbChans"}));
}

}  // namespace
