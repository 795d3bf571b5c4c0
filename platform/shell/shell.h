// The desktop's knowledge of files, in place of the registry's file classes, the shell's icons,
// the drive list and the special folders: type names and icons come from the freedesktop MIME
// database and the icon theme, drives are the mounted file systems a user would pick from.
// Everything goes through a provider that tests replace with a fixed table.
#pragma once

#include <QIcon>
#include <QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace shell {

// Drive kinds, numbered as the documents number drive types.
enum class DriveType { Unknown = 0, Removable = 1, Fixed = 2, Network = 3, CdRom = 4, RamDisk = 5 };

struct Drive {
  std::string path;   // mount point (UTF-8)
  std::string label;  // volume or share name; "" when it has none
  DriveType type = DriveType::Unknown;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The type name of files with this extension (without the dot, any case); "" when the
  // desktop knows no type for it.
  virtual std::string TypeName(const std::string& extension) = 0;
  // The icon of files with this extension; a null icon when there is none. The type icon of a
  // "%1"-style per-file icon counts as none.
  virtual QIcon TypeIcon(const std::string& extension) = 0;
  // The folders the local pane starts from; "" when the desktop has none.
  virtual std::string DesktopFolder() = 0;
  virtual std::string DocumentsFolder() = 0;
  virtual std::vector<Drive> Drives() = 0;
  // The open command of files like `path` (the default application's desktop entry's Exec
  // line); "" when the desktop names none.
  virtual std::string OpenCommand(const std::string& path) = 0;
};

// The argument vector that starts `execLine` (a desktop entry's Exec value) on `path`: the
// line is split into words as the desktop entry format quotes them; %f, %F, %u and %U become
// the path as one argument (placed at the end when the line names none); other field codes
// are dropped. Empty when the line holds no program.
std::vector<std::string> CommandFor(const std::string& execLine, const std::string& path);

// A desktop entry file (a shortcut of this desktop): its Type ("Application" or "Link") and
// its Exec line or URL. False when the file is no desktop entry of those types.
bool ReadDesktopEntry(const std::string& path, std::string& type, std::string& execOrUrl);

// Starts a program with an argument vector (never through a shell), detached; false when it
// cannot be started.
bool StartProgram(const std::vector<std::string>& argv, const std::string& workDir = "");

// The machine's own: QMimeDatabase for types, the icon theme for icons, XDG folders, and the
// root, the home folder and removable media from the mounted volumes.
class DesktopProvider : public Provider {
 public:
  std::string TypeName(const std::string& extension) override;
  QIcon TypeIcon(const std::string& extension) override;
  std::string DesktopFolder() override;
  std::string DocumentsFolder() override;
  std::vector<Drive> Drives() override;
  std::string OpenCommand(const std::string& path) override;
};

// A fixed table, for tests.
class FixedProvider : public Provider {
 public:
  struct Type {
    std::string name;
    QIcon icon;
  };
  std::map<std::string, Type> types;  // key: upper-case extension
  std::string desktop, documents;
  std::vector<Drive> drives;

  std::string TypeName(const std::string& extension) override;
  QIcon TypeIcon(const std::string& extension) override;
  std::string DesktopFolder() override { return desktop; }
  std::string DocumentsFolder() override { return documents; }
  std::vector<Drive> Drives() override { return drives; }
  std::map<std::string, std::string> commands;  // key: upper-case extension -> Exec line
  std::string OpenCommand(const std::string& path) override;
};

// The provider in use (a DesktopProvider unless one was set); SetProvider(nullptr) restores it.
Provider& CurrentProvider();
void SetProvider(Provider* provider);

}  // namespace shell
