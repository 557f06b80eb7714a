// Reading JSON into records: structs that declare their fields, matched to
// members by name.
#ifndef SKYVANE_BASE_JSON_RECORDS_H_
#define SKYVANE_BASE_JSON_RECORDS_H_

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"

namespace skyvane::base::json {

// A valid value that does not suit what it is read into:
// "cannot read array into record",
// "cannot read string into integer field \"port\"".
inline const ErrorKind kTypeMismatch{"JSON type mismatch"};

// A record is a struct that declares its fields:
//
//   struct Endpoint {
//     std::string host;
//     std::int64_t port = 0;
//     std::optional<Owner> owner;    // Owner is a record too
//     void DeclareFields(json::Fields& f) {
//       f.Text("host", &host).Int("port", &port).Record("owner", &owner);
//     }
//   };
//   Result<void> read = json::Read(reply_body, endpoint);
//
// Rules:
//  - The text must be exactly one JSON value; otherwise the parse error is
//    returned and no field is touched.
//  - A top-level `null` leaves the record untouched and is no error; a
//    top-level value that is not an object is a type mismatch.
//  - Members are matched to fields by name: exactly first, otherwise ignoring
//    ASCII letter case (the first declared field that matches). Members
//    without a field are ignored. Members are applied in order, so the last
//    of repeated names wins.
//  - An absent member leaves its field untouched; so does a `null` one,
//    except for Raw fields, which then hold the four characters `null`.
//  - Text takes only a string, Bool only true/false, Int only an integer
//    literal in range (see Value::Int), Raw any value (its exact bytes),
//    Record an object (a fresh record replaces the previous one), Records an
//    array whose elements are objects (or null, giving an empty record); the
//    vector is replaced.
//  - A member that does not suit its field is a type mismatch. Reading goes
//    on and fills every other field, then returns the first mismatch in
//    document order, e.g. "cannot read string into integer field \"port\"";
//    fields of nested records are named by their path ("owner.name",
//    "items[2].id"). Callers may ignore the error and use what was filled.
//
// Reading does not recurse: a record type that contains itself (through
// Records) reads as deep as the text may nest.

class Fields;

namespace internal {
// Reads a top-level array into the one Records field of `list`; see ReadList.
Result<void> ReadList(std::string_view text, const Fields& list);
}  // namespace internal

template <typename T>
concept IsRecord = std::default_initializable<T> && requires(T& record, Fields& fields) {
  record.DeclareFields(fields);
};

class Fields {
 public:
  // The targets must outlive the read; each returns *this for chaining.
  Fields& Text(std::string name, std::string* target);
  Fields& Bool(std::string name, bool* target);
  Fields& Int(std::string name, std::int64_t* target);
  // The exact bytes of the member's value, inner white space included.
  Fields& Raw(std::string name, std::string* target);
  // A nested record; stays empty (absent) when the member is absent or null.
  template <IsRecord T>
  Fields& Record(std::string name, std::optional<T>* target) {
    return Add(std::move(name), Type::kRecord, target, &EmplaceRecord<T>);
  }
  // An array of records.
  template <IsRecord T>
  Fields& Records(std::string name, std::vector<T>* target) {
    return Add(std::move(name), Type::kRecords, target, &AppendRecord<T>, &ClearRecords<T>);
  }

 private:
  friend class RecordReader;
  friend Result<void> internal::ReadList(std::string_view text, const Fields& list);
  enum class Type : std::uint8_t { kText, kBool, kInt, kRaw, kRecord, kRecords };
  // Makes a fresh record in the target (an optional, or a new last element of
  // a vector) and declares its fields into `fields`.
  using NewRecordFn = void (*)(void* target, Fields& fields);
  using ClearFn = void (*)(void* target);
  struct Field {
    std::string name;
    Type type;
    void* target;
    NewRecordFn new_record;
    ClearFn clear;
  };

  Fields& Add(std::string name, Type type, void* target, NewRecordFn new_record = nullptr,
              ClearFn clear = nullptr);

  template <typename T>
  static void EmplaceRecord(void* target, Fields& fields) {
    static_cast<std::optional<T>*>(target)->emplace().DeclareFields(fields);
  }
  template <typename T>
  static void AppendRecord(void* target, Fields& fields) {
    static_cast<std::vector<T>*>(target)->emplace_back().DeclareFields(fields);
  }
  template <typename T>
  static void ClearRecords(void* target) {
    static_cast<std::vector<T>*>(target)->clear();
  }

  std::vector<Field> fields_;
};

// Fills the declared fields from `text` by the rules above.
Result<void> ReadRecord(std::string_view text, const Fields& fields);

template <IsRecord T>
Result<void> Read(std::string_view text, T& record) {
  Fields fields;
  record.DeclareFields(fields);
  return ReadRecord(text, fields);
}

// A list reply: a top-level array of records read by the rules above, as a
// Records field reads its array. A top-level `null` leaves `records`
// untouched; another kind is a type mismatch ("cannot read object into list
// of records"); element paths read "[1].id".
template <IsRecord T>
Result<void> ReadList(std::string_view text, std::vector<T>& records) {
  Fields list;
  list.Records("", &records);
  return internal::ReadList(text, list);
}

// The members of a top-level object as name (decoded) -> exact bytes of the
// value; the last of repeated names wins. A top-level `null` gives an empty
// map. Invalid JSON is a syntax error; another top-level kind is a type
// mismatch ("cannot read array into map").
Result<std::map<std::string, std::string>> ReadMap(std::string_view text);

}  // namespace skyvane::base::json

#endif  // SKYVANE_BASE_JSON_RECORDS_H_
