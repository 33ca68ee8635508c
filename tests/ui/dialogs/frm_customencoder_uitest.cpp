// The custom encoders window: adding, editing and deleting encoders straight
// in the settings object, the renumbering of the outputs that point past a
// deleted encoder, the check of a command line's placeholders and quotes
// (a bad line never reaches the settings, and the window neither closes nor
// changes rows while one is typed), and its German texts.
#include "ui/dialogs/frm_customencoder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/BaseType.h"
#include "core/model/jiv_settings.h"

namespace {

// Answers the next message box with `button` once it shows; its text lands
// in `shownText`, its count in `shown`.
void AnswerNextMessageBox(QMessageBox::StandardButton button, std::string* shownText = nullptr, int* shown = nullptr) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, button, shownText, shown] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    if (shownText) *shownText = box->text().toStdString();
    if (shown) ++*shown;
    timer->stop();
    timer->deleteLater();
    box->button(button)->click();
  });
  timer->start();
}

class CustomEncodersWindow : public testing::Test {
 protected:
  void SetUp() override {
    BaseTypeInitialize();
    settings_ = std::make_unique<TBroadcastSettings>();
  }
  void TearDown() override {
    form_.reset();
    settings_.reset();
    LangFilePath.clear();
    BaseTypeFinalize();
  }

  TCustomEncodersFrm& Form() {
    if (!form_) {
      form_ = std::make_unique<TCustomEncodersFrm>(*settings_);
      form_->show();
    }
    return *form_;
  }
  void AddEncoder(const std::string& name, const std::string& line, const std::string& mime) {
    TCustomEncoder& encoder = settings_->CustomEncoders().Add();
    encoder.Name(name);
    encoder.CommandLine(line);
    encoder.ContentType(mime);
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    for (int i = 0; i < Form().ListBox1->count(); ++i) rows.push_back(Form().ListBox1->item(i)->text().toStdString());
    return rows;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < settings_->CustomEncoders().Count(); ++i)
      names.push_back(settings_->CustomEncoders().Items(i).Name());
    return names;
  }
  const TCustomEncoder& Encoder(std::size_t i) { return settings_->CustomEncoders().Items(i); }
  void Type(QLineEdit* edit, const std::string& text) {
    edit->setFocus();
    edit->selectAll();
    edit->insert(QString::fromStdString(text));
  }

  std::unique_ptr<TBroadcastSettings> settings_;
  std::unique_ptr<TCustomEncodersFrm> form_;
};

TEST(CheckEncoderCommandLine, TakesTheFourPlaceholdersAndClosedQuotesOnly) {
  struct Case {
    const char* line;
    const char* errorPart;  // "" : the line is taken
  };
  const Case cases[] = {
      {"", ""},
      {"lame -r -s {KSampleRate} -b {Bitrate} - -", ""},
      {"opusenc --raw-rate={samplerate} --raw-chan={CHANNELS} --bitrate {bitrate} - -", ""},
      {"\"/opt/my encoders/enc\" -title \"say \\\"hi\\\" {Bitrate}\" -", ""},
      {"enc -a}b", ""},
      {"lame -b {Bitrat} - -", "unknown placeholder \"{Bitrat}\""},
      {"lame -b {} - -", "unknown placeholder \"{}\""},
      {"lame -b {Bit rate} - -", "unknown placeholder \"{Bit rate}\""},
      {"lame -b {Bitrate - -", "position 9 of the command line is never closed by \"}\""},
      {"lame {Bitrate}{Channels", "position 15 of the command line is never closed"},
      {"\"/opt/enc -b 128 -", "quote (\") at position 1 of the command line is never closed"},
      {"enc -t \"a\\\" -", "quote (\") at position 8"},
      {"enc \"a\" \"b", "quote (\") at position 9"},
  };
  for (const Case& c : cases) {
    const std::string error = CheckEncoderCommandLine(c.line);
    if (std::string(c.errorPart).empty()) {
      EXPECT_EQ(error, "") << c.line;
    } else {
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.line << " -> " << error;
    }
  }
  // The message names the placeholders the user may use.
  EXPECT_NE(CheckEncoderCommandLine("x {Rate}").find("{Bitrate}, {Channels}, {SampleRate}, {KSampleRate}"),
            std::string::npos);
}

TEST_F(CustomEncodersWindow, AddNamesByCountSelectsNothingAndEditsWriteAtOnce) {
  Form().BitBtn8->click();
  Form().BitBtn8->click();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"ENC1", "ENC2"}));
  EXPECT_EQ(Form().ListBox1->currentRow(), -1);
  EXPECT_FALSE(Form().Edit1->isEnabled());
  EXPECT_FALSE(Form().Edit2->isEnabled());
  EXPECT_FALSE(Form().Label3->isEnabled());

  Form().ListBox1->setCurrentRow(1);
  ASSERT_TRUE(Form().Edit2->isEnabled());
  EXPECT_EQ(Form().Edit1->text(), "ENC2");
  Type(Form().Edit1, "Opus 96");
  Type(Form().Edit2, "opusenc --raw --raw-rate={SampleRate} --bitrate {Bitrate} - -");
  Type(Form().Edit3, "audio/ogg");
  EXPECT_EQ(Encoder(1).Name(), "Opus 96");
  EXPECT_EQ(Encoder(1).CommandLine(), "opusenc --raw --raw-rate={SampleRate} --bitrate {Bitrate} - -");
  EXPECT_EQ(Encoder(1).ContentType(), "audio/ogg");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"ENC1", "Opus 96"}));
  EXPECT_EQ(Encoder(0).CommandLine(), "");

  // Back on the first row the edits show it, and filling them wrote nothing.
  Form().ListBox1->setCurrentRow(0);
  EXPECT_EQ(Form().Edit1->text(), "ENC1");
  EXPECT_EQ(Form().Edit2->text(), "");
  EXPECT_EQ(Names(), (std::vector<std::string>{"ENC1", "Opus 96"}));

  // A cleared name leaves an empty row.
  Type(Form().Edit1, "");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"", "Opus 96"}));
  EXPECT_EQ(Encoder(0).Name(), "");
}

TEST_F(CustomEncodersWindow, ABadCommandLineIsNeverStoredAndHoldsTheWindowUntilCorrected) {
  AddEncoder("MyLame", "lame -b {Bitrate} - -", "audio/mpeg");
  AddEncoder("Other", "", "");
  Form().ListBox1->setCurrentRow(0);

  // Every keystroke of a half-typed placeholder is a bad line on the way.
  Type(Form().Edit2, "lame -b {Bitr");
  EXPECT_EQ(Encoder(0).CommandLine(), "lame -b {Bitrate} - -");
  EXPECT_TRUE(Form().lbLineError->isVisible());
  EXPECT_NE(Form().lbLineError->text().toStdString().find("never closed"), std::string::npos);
  Type(Form().Edit2, "lame -b {Bitrat} - -");
  EXPECT_EQ(Encoder(0).CommandLine(), "lame -b {Bitrate} - -");
  EXPECT_NE(Form().lbLineError->text().toStdString().find("{Bitrat}"), std::string::npos);
  // The other fields still go in.
  Type(Form().Edit3, "audio/mp3");
  EXPECT_EQ(Encoder(0).ContentType(), "audio/mp3");
  EXPECT_EQ(Encoder(0).CommandLine(), "lame -b {Bitrate} - -");

  // Close is refused with the reason; the window stays.
  std::string shown;
  AnswerNextMessageBox(QMessageBox::Ok, &shown);
  Form().Button1->click();
  EXPECT_NE(shown.find("unknown placeholder \"{Bitrat}\""), std::string::npos) << shown;
  EXPECT_TRUE(Form().isVisible());
  // So is another row: the selection stays on the line being typed.
  shown.clear();
  AnswerNextMessageBox(QMessageBox::Ok, &shown);
  Form().ListBox1->setCurrentRow(1);
  EXPECT_FALSE(shown.empty());
  EXPECT_EQ(Form().ListBox1->currentRow(), 0);
  EXPECT_EQ(Form().Edit2->text(), "lame -b {Bitrat} - -");
  // And so is Escape (the cancel path).
  shown.clear();
  AnswerNextMessageBox(QMessageBox::Ok, &shown);
  Form().reject();
  EXPECT_FALSE(shown.empty());
  EXPECT_TRUE(Form().isVisible());

  // An unclosed quote the same way.
  Type(Form().Edit2, "\"/opt/enc -b {Bitrate} -");
  EXPECT_EQ(Encoder(0).CommandLine(), "lame -b {Bitrate} - -");
  EXPECT_NE(Form().lbLineError->text().toStdString().find("never closed"), std::string::npos);

  // Corrected, the line goes in, the message goes and Close closes.
  Type(Form().Edit2, "\"/opt/enc\" -b {Bitrate} -");
  EXPECT_EQ(Encoder(0).CommandLine(), "\"/opt/enc\" -b {Bitrate} -");
  EXPECT_FALSE(Form().lbLineError->isVisible());
  Form().Button1->click();
  EXPECT_FALSE(Form().isVisible());
  EXPECT_EQ(Form().result(), QDialog::Accepted);
}

TEST_F(CustomEncodersWindow, DeleteAsksThenRenumbersTheOutputsBehindTheDeletedEncoder) {
  AddEncoder("ENC1", "a", "");
  AddEncoder("ENC2", "b", "");
  AddEncoder("ENC3", "c", "");
  const std::vector<std::int32_t> before = {7, 8, 9, ofMP3, ofFLAC, ofWMA, 8};
  {
    TOutputsLockGuard lock;
    for (const std::int32_t format : before) settings_->BOutputs().Add().iFormat(format);
  }
  auto formats = [this] {
    TOutputsLockGuard lock;
    std::vector<std::int32_t> all;
    for (std::size_t i = 0; i < settings_->BOutputs().Count(); ++i) all.push_back(settings_->BOutputs().Items(i).iFormat());
    return all;
  };

  // Without a selection there is nothing to ask.
  int asked = 0;
  Form().BitBtn9->click();
  QApplication::processEvents();
  EXPECT_EQ(asked, 0);

  Form().ListBox1->setCurrentRow(1);
  std::string question;
  AnswerNextMessageBox(QMessageBox::No, &question, &asked);
  Form().BitBtn9->click();
  EXPECT_EQ(question, "Are you sure?");
  EXPECT_EQ(Names(), (std::vector<std::string>{"ENC1", "ENC2", "ENC3"}));
  EXPECT_EQ(formats(), before);

  AnswerNextMessageBox(QMessageBox::Yes, nullptr, &asked);
  Form().BitBtn9->click();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"ENC1", "ENC3"}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"ENC1", "ENC3"}));
  EXPECT_EQ(formats(), (std::vector<std::int32_t>{7, ofMP3, 8, ofMP3, ofFLAC, ofWMA, ofMP3}));
  EXPECT_EQ(Form().ListBox1->currentRow(), -1);

  // The next one is named by the count after the add: a second "ENC3".
  Form().BitBtn8->click();
  EXPECT_EQ(Names(), (std::vector<std::string>{"ENC1", "ENC3", "ENC3"}));
}

TEST_F(CustomEncodersWindow, ShowsTheGermanTextsOfItsSection) {
  LangFilePath = std::string(BRENVOY_SOURCE_DIR) + "/res/Lang/De/pelmor.ini";
  AddEncoder("X", "", "");
  Form();
  EXPECT_EQ(Form().windowTitle(), "Eigene Encoder");
  EXPECT_EQ(Form().Label2->text(), "&Befehlszeile");
  EXPECT_EQ(Form().Label3->text(), "&MIME-Typ");
  EXPECT_EQ(Form().Button1->text(), "Schließen");
  EXPECT_EQ(Form().BitBtn8->toolTip(), "Hinzufügen");
  EXPECT_EQ(Form().BitBtn9->toolTip(), "Löschen");
  EXPECT_TRUE(Form().Button1->isDefault());
}

}  // namespace
