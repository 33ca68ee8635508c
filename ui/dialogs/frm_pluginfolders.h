#pragma once
// The dialog "Plugin Location": shows the DSP plug-in folder (fixed, beside
// the program) and edits the folder scanned for VST effects; each folder can
// be opened in the desktop's file manager.
#include <QDialog>

#include <string>

class QLineEdit;
class QPushButton;
class TWoxURLLabel;

class TPluginFoldersFrm : public QDialog {
  Q_OBJECT

 public:
  explicit TPluginFoldersFrm(QWidget* parent = nullptr);

  QLineEdit& WinampEdit() { return *Edit1; }
  QLineEdit& VSTEdit() { return *Edit2; }

  void Button2Click();
  // OK: the VST folder text becomes the setting.
  void Button3Click();
  void Label27Click();
  void Label2Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();

  QLineEdit* Edit1 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;
  TWoxURLLabel* Label27 = nullptr;
  TWoxURLLabel* Label2 = nullptr;
  bool FShown = false;
};

// Opens a folder in the desktop's file manager with the user's own rights.
// False, with the reason shown, when the folder cannot be opened.
bool OpenPluginFolder(const std::string& folder);
