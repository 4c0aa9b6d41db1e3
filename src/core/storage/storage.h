#pragma once
// The signed-in account ("userdata.json") and the user's choices ("preferences.json") in the
// product's application-data folder. No cache: every load reads the file, every save rewrites it.

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "core/models/records.h"

namespace storage {

class Storage {
 public:
  virtual ~Storage() = default;
  // Deletes "userdata.json"; deleting a missing file is an error. Preferences stay.
  virtual common::Status Clear() = 0;
  // A missing file is an absent record and no error.
  virtual common::Result<std::optional<models::UserData>> Load() = 0;
  // A missing file is an empty record and no error.
  virtual common::Result<models::Preferences> LoadPreferences() = 0;
  virtual common::Status Save(const std::optional<models::UserData>& userData) = 0;
  virtual common::Status SavePreferences(const std::optional<models::Preferences>& prefs) = 0;
};

class FileStorage : public Storage {
 public:
  FileStorage(std::string filePath, std::string prefsFilePath)
      : filePath(std::move(filePath)), prefsFilePath(std::move(prefsFilePath)) {}

  common::Status Clear() override;
  common::Result<std::optional<models::UserData>> Load() override;
  common::Result<models::Preferences> LoadPreferences() override;
  common::Status Save(const std::optional<models::UserData>& userData) override;
  common::Status SavePreferences(const std::optional<models::Preferences>& prefs) override;

  const std::string filePath;
  const std::string prefsFilePath;
};

// Finds the application-data folder, creates <folder>/<product> (mode 0755, with parents) and
// builds the two file paths. Nothing is read or written yet.
common::Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& productName);

// The stored file format: the record's JSON indented by two spaces, map keys sorted, "<", ">"
// and "&" escaped, no trailing line break.
template <class T>
std::string Encode(const T& record) {
  return models::MarshalIndent(record);
}

}  // namespace storage
