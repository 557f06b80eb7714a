// The record of the database call's reply, read by get-database.
#ifndef SKYVANE_CMD_GET_DATABASE_H_
#define SKYVANE_CMD_GET_DATABASE_H_

#include <cstdint>
#include <string>

#include "base/json_records.h"

namespace skyvane::cmd {

// The data of the database reply.
struct databaseData {
  std::string DatabaseURL;
  std::string Host;
  std::int64_t Port = 0;
  std::string DBName;
  std::string DBUser;
  std::string DBPassword;
  void DeclareFields(base::json::Fields& f) {
    f.Text("database_url", &DatabaseURL)
        .Text("host", &Host)
        .Int("port", &Port)
        .Text("db_name", &DBName)
        .Text("db_user", &DBUser)
        .Text("db_password", &DBPassword);
  }
};

}  // namespace skyvane::cmd

#endif  // SKYVANE_CMD_GET_DATABASE_H_
