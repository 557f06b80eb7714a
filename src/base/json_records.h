// Reading JSON into records, and writing records as JSON: structs that
// declare their fields once, matched to members by name.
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
#include "base/json_writer.h"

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
//    Texts an array of strings, Record an object (a fresh record replaces the
//    previous one), Records an array whose elements are objects (or null,
//    giving an empty record), RecordMap an object whose member values are
//    objects (or null), each read into a fresh record under the member's
//    name. Vectors and maps are replaced.
//  - A member that does not suit its field is a type mismatch. Reading goes
//    on and fills every other field, then returns the first mismatch in
//    document order, e.g. "cannot read string into integer field \"port\"";
//    fields of nested records are named by their path ("owner.name",
//    "items[2].id", "by_name.x.id"). Callers may ignore the error and use
//    what was filled.
//
// Writing (ToItem, WriteRecord) makes an object of every declared field but
// Raw ones (those are only read): texts, bools and integers as they are, an
// absent Record as null, Records and Texts as arrays, RecordMap as an
// object. A record written and read again is the record itself.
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
  Fields& Texts(std::string name, std::vector<std::string>* target);
  // A nested record; stays empty (absent) when the member is absent or null.
  template <IsRecord T>
  Fields& Record(std::string name, std::optional<T>* target) {
    return Add(std::move(name), Type::kRecord, target, &EmplaceRecord<T>, nullptr,
               &OptionalItem<T>);
  }
  // An array of records.
  template <IsRecord T>
  Fields& Records(std::string name, std::vector<T>* target) {
    return Add(std::move(name), Type::kRecords, target, &AppendRecord<T>, &ClearRecords<T>,
               &VectorItem<T>);
  }
  // Records by name: the members of an object.
  template <IsRecord T>
  Fields& RecordMap(std::string name, std::map<std::string, T>* target) {
    return Add(std::move(name), Type::kRecordMap, target, nullptr, &ClearMap<T>, &MapItem<T>,
               &EmplaceEntry<T>);
  }

  // The declared fields as a JSON object; see the rules above.
  Item ToItem() const;

 private:
  friend class RecordReader;
  friend Result<void> internal::ReadList(std::string_view text, const Fields& list);
  enum class Type : std::uint8_t {
    kText,
    kBool,
    kInt,
    kRaw,
    kTexts,
    kRecord,
    kRecords,
    kRecordMap
  };
  // Makes a fresh record in the target (an optional, or a new last element of
  // a vector) and declares its fields into `fields`.
  using NewRecordFn = void (*)(void* target, Fields& fields);
  // Makes a fresh record under `name` in a map and declares its fields into
  // `fields`; returns the map's copy of the name.
  using NewEntryFn = const std::string& (*)(void* target, std::string name, Fields& fields);
  using ClearFn = void (*)(void* target);
  using ToItemFn = Item (*)(const void* target);
  struct Field {
    std::string name;
    Type type;
    void* target;
    NewRecordFn new_record;
    ClearFn clear;
    ToItemFn to_item;
    NewEntryFn new_entry;
  };

  Fields& Add(std::string name, Type type, void* target, NewRecordFn new_record = nullptr,
              ClearFn clear = nullptr, ToItemFn to_item = nullptr, NewEntryFn new_entry = nullptr);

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
  template <typename T>
  static const std::string& EmplaceEntry(void* target, std::string name, Fields& fields) {
    auto& map = *static_cast<std::map<std::string, T>*>(target);
    auto it = map.insert_or_assign(std::move(name), T()).first;
    it->second.DeclareFields(fields);
    return it->first;
  }
  template <typename T>
  static void ClearMap(void* target) {
    static_cast<std::map<std::string, T>*>(target)->clear();
  }
  // Declaring fields takes no write access; the pointers are only read.
  template <typename T>
  static Item RecordItem(const T& record) {
    Fields fields;
    const_cast<T&>(record).DeclareFields(fields);
    return fields.ToItem();
  }
  template <typename T>
  static Item OptionalItem(const void* target) {
    const auto& record = *static_cast<const std::optional<T>*>(target);
    return record ? RecordItem(*record) : Item(nullptr);
  }
  template <typename T>
  static Item VectorItem(const void* target) {
    Array items;
    for (const T& record : *static_cast<const std::vector<T>*>(target)) {
      items.push_back(RecordItem(record));
    }
    return items;
  }
  template <typename T>
  static Item MapItem(const void* target) {
    Object items;
    for (const auto& [name, record] : *static_cast<const std::map<std::string, T>*>(target)) {
      items.emplace(name, RecordItem(record));
    }
    return items;
  }
  template <IsRecord T>
  friend Item ToItem(const T& record);

  std::vector<Field> fields_;
};

// The record as a JSON object, and as compact JSON text (members in
// ascending name order), by the rules above.
template <IsRecord T>
Item ToItem(const T& record) {
  return Fields::RecordItem(record);
}
template <IsRecord T>
std::string WriteRecord(const T& record) {
  return Write(ToItem(record));
}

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
