#include "platform/shell/shell.h"

#include <QDir>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QStorageInfo>

#include "platform/text/text.h"

namespace shell {
namespace {

Provider* g_provider = nullptr;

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
  const QList<QMimeType> types = db.mimeTypesForFileName("x." + ext.toLower());
  if (types.isEmpty() || types.first().isDefault()) return false;
  out = types.first();
  return true;
}

}  // namespace

std::string DesktopProvider::TypeName(const std::string& extension) {
  QMimeType mime;
  return MimeOf(extension, mime) ? mime.comment().toStdString() : "";
}

QIcon DesktopProvider::TypeIcon(const std::string& extension) {
  QMimeType mime;
  if (!MimeOf(extension, mime)) return QIcon();
  QIcon icon = QIcon::fromTheme(mime.iconName());
  if (icon.isNull()) icon = QIcon::fromTheme(mime.genericIconName());
  return icon;
}

std::string DesktopProvider::DesktopFolder() {
  QString d = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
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

Provider& CurrentProvider() {
  static DesktopProvider desktop;
  return g_provider ? *g_provider : desktop;
}

void SetProvider(Provider* provider) { g_provider = provider; }

}  // namespace shell
