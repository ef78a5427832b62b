// A throw-away PostgreSQL cluster for the tests: initdb and pg_ctl in a temporary folder, a
// Unix socket in that folder and no TCP port, password authentication. Run as root (as CI
// does), the server runs as the user "nobody", since PostgreSQL refuses to run as root.
#pragma once

#include <string>

namespace lumiset::testing {

class PgCluster {
 public:
  // Where the server's programs are; empty when the postgresql package is missing.
  static std::string FindBin();

  explicit PgCluster(std::string bin);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Empty on success, else what went wrong (with the server's log).
  std::string Start();
  std::string Stop();
  // A connection string for a database of the cluster.
  std::string Connection(const std::string& db, const std::string& password = kPassword) const;
  // Makes a new empty database; empty on success, else the error.
  std::string CreateDatabase(const std::string& db) const;
  const std::string& SocketDir() const { return dir_; }

  static constexpr const char* kPassword = "s3cret";
  static constexpr const char* kUser = "lumiset";

 private:
  std::string Run(const std::string& command) const;

  std::string bin_, dir_, as_;
};

}  // namespace lumiset::testing
