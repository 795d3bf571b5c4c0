/*
 * Answers what kind of file something is, which folders and drives to offer, and which command
 * opens a file. Callers reach a provider through CurrentProvider: DesktopProvider asks the
 * machine, FixedProvider looks in its own maps. To open a file, OpenCommand yields an Exec line,
 * CommandFor turns that line and the path into an argument vector, and StartProgram launches it.
 * The desktop's own answer goes from path to MIME type, to a desktop file, to that file's Exec
 * value.
 */
#include "platform/shell/shell.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTextStream>
#include <QLocale>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QStorageInfo>

#include "platform/text/text.h"

namespace shell {
namespace {

// Not owned; null selects the DesktopProvider held inside CurrentProvider.
Provider* g_provider = nullptr;

// Strips leading dots and leaves the case as it is, so callers convert it themselves: ".Txt" gives
// "Txt", which MimeOf lowers and FixedProvider raises to match its keys.
QString Upper(const std::string& ext) {
  QString e = QString::fromStdString(ext);
  while (e.startsWith('.')) e.remove(0, 1);
  return e;
}

// The MIME type that files with this extension have, when the database knows one.
bool MimeOf(const std::string& extension, QMimeType& out) {
  const QString ext = Upper(extension);
  if (ext.isEmpty()) return false;
  static QMimeDatabase db;
  // The lookup goes by name alone, so a made-up file name carries the extension and no file has to
  // exist. The database answers an unknown name with its default type, which the next line treats
  // as no type.
  const QList<QMimeType> types = db.mimeTypesForFileName("x." + ext.toLower());
  if (types.isEmpty() || types.first().isDefault()) return false;
  out = types.first();
  return true;
}

}  // namespace

std::string DesktopProvider::TypeName(const std::string& extension) {
  QMimeType mime;
  if (!MimeOf(extension, mime)) return "";
  // The documents speak Japanese whatever the machine's language: the database's Japanese
  // comment where it has one, else its default one. The comment follows the default locale.
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
  const QString comment = mime.comment();
  // The default locale belongs to the whole process, so it has to be put back once the comment is
  // read.
  QLocale::setDefault(before);
  return comment.toStdString();
}

QIcon DesktopProvider::TypeIcon(const std::string& extension) {
  QMimeType mime;
  if (!MimeOf(extension, mime)) return QIcon();
  QIcon icon = QIcon::fromTheme(mime.iconName());
  // A theme may lack the specific icon, so the type's generic one is tried next; the result is
  // still null when neither exists.
  if (icon.isNull()) icon = QIcon::fromTheme(mime.genericIconName());
  return icon;
}

std::string DesktopProvider::DesktopFolder() {
  QString d = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  // A desktop folder that does not exist is replaced by the home folder, whereas DocumentsFolder
  // reports "" in that case.
  return QDir(d).exists() ? d.toStdString() : QDir::homePath().toStdString();
}

std::string DesktopProvider::DocumentsFolder() {
  QString d = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return QDir(d).exists() ? d.toStdString() : "";
}

std::vector<Drive> DesktopProvider::Drives() {
  std::vector<Drive> out;
  out.push_back({"/", "", DriveType::Fixed});
  out.push_back({QDir::homePath().toStdString(), "", DriveType::Fixed});
  for (const QStorageInfo& v : QStorageInfo::mountedVolumes()) {
    const QString root = v.rootPath();
    // Removable media are mounted below /media or /run/media; network file systems by type.
    const QByteArray fs = v.fileSystemType();
    DriveType type = DriveType::Unknown;
    // The mount point is tested before the file system type. An ext4 volume at /media/u/disk is
    // Removable and an iso9660 one there is CdRom, while an nfs4 volume at /mnt/x is Network and
    // an ext4 one at /data is left out.
    if (root.startsWith("/media/") || root.startsWith("/run/media/")) {
      type = fs == "iso9660" || fs == "udf" ? DriveType::CdRom : DriveType::Removable;
    } else if (fs == "nfs" || fs == "nfs4" || fs == "cifs" || fs == "smb3" || fs == "sshfs") {
      type = DriveType::Network;
    } else {
      continue;
    }
    out.push_back({root.toStdString(), v.displayName().toStdString(), type});
  }
  return out;
}

std::string FixedProvider::TypeName(const std::string& extension) {
  auto it = types.find(Upper(extension).toUpper().toStdString());
  return it == types.end() ? "" : it->second.name;
}

QIcon FixedProvider::TypeIcon(const std::string& extension) {
  auto it = types.find(Upper(extension).toUpper().toStdString());
  return it == types.end() ? QIcon() : it->second.icon;
}

namespace {

// The directory part is cut off first so that a dot in a folder name is not taken for an
// extension: "/a.b/file" gives "", "/x/a.tar.gz" gives "GZ".
std::string UpperExtensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : text::ToUpperAscii(name.substr(dot + 1));
}

// The value of `key` in the [Desktop Entry] group of a desktop file; "" when absent.
std::string DesktopValue(const QString& file, const QString& key) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return "";
  QTextStream in(&f);
  bool inEntry = false;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    // Each group header switches the flag on or off, so an Exec line in another group, such as a
    // desktop action, is not picked up. The first matching line wins, and because "=" must follow
    // the key directly, a localised key like Name[ja] does not match Name.
    if (line.startsWith('[')) inEntry = line == "[Desktop Entry]";
    else if (inEntry && line.startsWith(key + "=")) return line.mid(key.size() + 1).toStdString();
  }
  return "";
}

// The desktop file of the default application of a MIME type: mimeapps.list (user, then
// system), then the applications' own declarations (mimeinfo.cache).
QString DefaultApplication(const QString& mime) {
  QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
  QStringList lists = {QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) +
                       "/mimeapps.list"};
  for (const QString& d : dirs) lists << d + "/mimeapps.list";
  // Gives the path of a desktop file, or "" when no directory has it. The directories are searched
  // in order and the user's own comes first, so a user's copy hides a system one of the same name.
  auto find = [&](const QString& desktopId) -> QString {
    for (const QString& d : dirs) {
      const QString f = d + "/" + desktopId;
      if (QFile::exists(f)) return f;
    }
    return "";
  };
  for (const QString& list : lists) {
    // The list is read afresh for each group, so a default beats an added association whichever
    // stands first in the file. A list that cannot be opened ends this inner loop and the next
    // list is tried.
    for (const char* group : {"Default Applications", "Added Associations"}) {
      QFile f(list);
      if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) break;
      QTextStream in(&f);
      bool inGroup = false;
      while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith('[')) inGroup = line == QString("[%1]").arg(group);
        else if (inGroup && line.startsWith(mime + "=")) {
          // A line may name several applications in order of preference; those whose desktop file
          // is not found are passed over.
          for (const QString& id : line.mid(mime.size() + 1).split(';', Qt::SkipEmptyParts)) {
            const QString f2 = find(id);
            if (!f2.isEmpty()) return f2;
          }
        }
      }
    }
  }
  // Reached only when no list named an application that could be found.
  for (const QString& d : dirs) {
    QFile f(d + "/mimeinfo.cache");
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
    QTextStream in(&f);
    while (!in.atEnd()) {
      const QString line = in.readLine().trimmed();
      if (!line.startsWith(mime + "=")) continue;
      for (const QString& id : line.mid(mime.size() + 1).split(';', Qt::SkipEmptyParts)) {
        const QString f2 = find(id);
        if (!f2.isEmpty()) return f2;
      }
    }
  }
  return "";
}

}  // namespace

bool ReadDesktopEntry(const std::string& path, std::string& type, std::string& execOrUrl) {
  const QString file = QString::fromStdString(path);
  type = DesktopValue(file, "Type");
  if (type == "Application") execOrUrl = DesktopValue(file, "Exec");
  else if (type == "Link") execOrUrl = DesktopValue(file, "URL");
  else return false;
  // type stays filled in even when the result is false, so the return value has to be checked
  // before either output is used.
  return !execOrUrl.empty();
}

std::string DesktopProvider::OpenCommand(const std::string& path) {
  static QMimeDatabase db;
  const QMimeType mime = db.mimeTypeForFile(QString::fromStdString(path));
  if (!mime.isValid()) return "";
  const QString app = DefaultApplication(mime.name());
  return app.isEmpty() ? "" : DesktopValue(app, "Exec");
}

std::string FixedProvider::OpenCommand(const std::string& path) {
  auto it = commands.find(UpperExtensionOf(path));
  return it == commands.end() ? "" : it->second;
}

// Works in two passes, words first and field codes second, so blanks in the path never split it.
// With the path "/tmp/a b.txt", the line "/opt/my app/run" --new %f, quoted as shown, gives three
// arguments: /opt/my app/run, --new and /tmp/a b.txt.
std::vector<std::string> CommandFor(const std::string& execLine, const std::string& path) {
  // Words: blanks separate; double quotes group, with \ escapes inside them.
  std::vector<std::string> words;
  std::string word;
  bool inQuotes = false, have = false;
  for (size_t i = 0; i < execLine.size(); ++i) {
    const char c = execLine[i];
    if (inQuotes) {
      if (c == '\\' && i + 1 < execLine.size()) word += execLine[++i];
      else if (c == '"') inQuotes = false;
      else word += c;
    } else if (c == '"') {
      // Setting have here makes "" count as an empty word instead of vanishing.
      inQuotes = have = true;
    } else if (c == ' ' || c == '\t') {
      if (have) words.push_back(word);
      word.clear();
      have = false;
    } else {
      word += c;
      have = true;
    }
  }
  // The last word has no blank after it to push it.
  if (have) words.push_back(word);
  std::vector<std::string> argv;
  bool placed = false;
  for (const std::string& w : words) {
    if (w == "%f" || w == "%F" || w == "%u" || w == "%U") {
      argv.push_back(path);
      placed = true;
      continue;
    }
    if (w.size() == 2 && w[0] == '%') continue;  // %i, %c, %k and the deprecated codes
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
      // Inside a longer word, "%%" becomes "%" and other codes disappear with their letter:
      // "--name=%c" becomes "--name=". A "%" at the very end of a word is kept.
      if (w[i] == '%' && i + 1 < w.size()) {
        if (w[i + 1] == '%') out += '%';
        ++i;
        continue;
      }
      out += w[i];
    }
    argv.push_back(out);
  }
  // Must come before the path is appended, or a line without words would make the path itself the
  // program to run.
  if (argv.empty()) return {};
  if (!placed) argv.push_back(path);
  return argv;
}

bool StartProgram(const std::vector<std::string>& argv, const std::string& workDir) {
  if (argv.empty()) return false;
  QStringList args;
  // The program name is passed separately, so the arguments start at index 1.
  for (size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  return QProcess::startDetached(QString::fromStdString(argv[0]), args,
                                 QString::fromStdString(workDir));
}

Provider& CurrentProvider() {
  static DesktopProvider desktop;
  return g_provider ? *g_provider : desktop;
}

// Only the pointer is kept, so the provider must outlive its use or be reset first.
void SetProvider(Provider* provider) { g_provider = provider; }

}  // namespace shell
