// The technician console's files, served under /console/.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include "http_listener.h"

namespace velanto::server {

class ConsoleFiles {
 public:
  // Reads the first of these directories that holds console.html: the
  // configured one when given; else next to the executable, the installed
  // share folder and the source checkout's build.
  explicit ConsoleFiles(const QString &configuredDirectory);

  // The directory the console was loaded from, and how many files it holds.
  QString directory() const { return directory_; }
  int fileCount() const { return static_cast<int>(files_.size()); }

  // The answer to a request for `path` below /console/ (empty: console.html).
  HttpResponse serve(const QString &path, const HttpRequest &request) const;

 private:
  struct File {
    QByteArray body;
    QByteArray contentType;
  };
  QString directory_;
  QHash<QString, File> files_;
};

}  // namespace velanto::server
