#pragma once
// The custom encoders dialog: the user's own encoders (name, command line,
// MIME type). Output formats from 7 on point into this list, so deleting an
// encoder renumbers the outputs that use later ones. Name and MIME type go
// into the settings object at every keystroke; a command line only while it
// is valid (placeholders known, quotes closed), so the settings never hold a
// half-typed line, and the dialog does not close or change rows while the
// field holds an invalid one.
//
// Main thread only. The renumbering of the outputs takes the output lock.
#include <QDialog>

#include <string>
#include <string_view>

#include "core/model/BaseType.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

// The placeholders an encoder command line may hold (letter case ignored).
inline constexpr std::string_view kEncoderPlaceholders[] = {"{Bitrate}", "{Channels}", "{SampleRate}",
                                                            "{KSampleRate}"};

// Why a custom encoder command line cannot be used, "" when it can: an
// unknown placeholder, a "{" never closed, a double quote never closed (by
// the command-line splitting rules: inside quotes \" is a quote).
std::string CheckEncoderCommandLine(std::string_view line);

class TCustomEncodersFrm : public QDialog {
  Q_OBJECT

 public:
  TCustomEncodersFrm(TBroadcastSettings& settings, QWidget* parent = nullptr);

  void FillList();
  void ListBox1Click();
  void Edit1Change();
  void BitBtn8Click();  // add
  void BitBtn9Click();  // delete

  QListWidget* ListBox1 = nullptr;
  QPushButton* BitBtn8 = nullptr;
  QPushButton* BitBtn9 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* Edit1 = nullptr;  // name
  QLineEdit* Edit2 = nullptr;  // command line
  QLineEdit* Edit3 = nullptr;  // MIME type
  QLabel* lbPlaceholders = nullptr;
  QLabel* lbLineError = nullptr;  // why the command line is not taken
  QPushButton* Button1 = nullptr;  // Close

  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // False (after telling the user) while the command line field holds a line
  // that was not taken.
  bool LineAccepted();
  void ShowLineError(const std::string& error);

  TBroadcastSettings& CustomEncodersSettings;
  bool InUpdate = false;
  int FSelected = -1;  // the row the edits belong to
};

// Shows the dialog modally over `parent` and frees it.
void ShowCustomEncodersDialog(TBroadcastSettings& settings, QWidget* parent = nullptr);
