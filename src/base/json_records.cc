// Reading records and name-to-value maps from a parsed Document, and
// writing records.
#include "base/json_records.h"

#include <cstddef>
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

Fields& Fields::Text(std::string name, std::string* target) {
  return Add(std::move(name), Type::kText, target);
}
Fields& Fields::Bool(std::string name, bool* target) {
  return Add(std::move(name), Type::kBool, target);
}
Fields& Fields::Int(std::string name, std::int64_t* target) {
  return Add(std::move(name), Type::kInt, target);
}
Fields& Fields::Raw(std::string name, std::string* target) {
  return Add(std::move(name), Type::kRaw, target);
}

Fields& Fields::Texts(std::string name, std::vector<std::string>* target) {
  return Add(std::move(name), Type::kTexts, target);
}

Fields& Fields::Add(std::string name, Type type, void* target, NewRecordFn new_record,
                    ClearFn clear, ToItemFn to_item, NewEntryFn new_entry) {
  fields_.push_back({std::move(name), type, target, new_record, clear, to_item, new_entry});
  return *this;
}

Item Fields::ToItem() const {
  Object out;
  for (const Field& f : fields_) {
    switch (f.type) {
      case Type::kText:
        out.insert_or_assign(f.name, *static_cast<const std::string*>(f.target));
        break;
      case Type::kBool:
        out.insert_or_assign(f.name, *static_cast<const bool*>(f.target));
        break;
      case Type::kInt:
        out.insert_or_assign(f.name, *static_cast<const std::int64_t*>(f.target));
        break;
      case Type::kRaw:
        break;
      case Type::kTexts: {
        Array texts;
        for (const std::string& t : *static_cast<const std::vector<std::string>*>(f.target)) {
          texts.emplace_back(t);
        }
        out.insert_or_assign(f.name, std::move(texts));
        break;
      }
      case Type::kRecord:
      case Type::kRecords:
      case Type::kRecordMap:
        out.insert_or_assign(f.name, f.to_item(f.target));
        break;
    }
  }
  return out;
}

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The decoded name of a member, without a copy when the token holds nothing
// to decode.
std::string_view MemberName(Value name, std::string& buffer) {
  const std::string_view raw = name.raw();
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  for (char c : inner) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
      buffer = name.String();
      return buffer;
    }
  }
  return inner;
}

}  // namespace

// Fills records and keeps the first type mismatch. Iterative, so that a
// record type that contains itself can be read as deep as the text nests.
class RecordReader {
 public:
  // Fills `fields` from the members of `object`.
  void Run(const Fields& fields, Value object) {
    frames_.push_back({fields, object.Members(), nullptr, {}, 0});
    Drain();
  }

  // Reads `value` into `field` as if it were a member's value; the field's
  // name does not show in error paths.
  void RunField(const Fields::Field& field, Value value) {
    path_.push_back({{}, 0, false});
    Apply(field, value);
    if (frames_.empty()) path_.pop_back();
    Drain();
  }

  std::optional<Error>& first_mismatch() { return first_mismatch_; }

 private:
  // A record whose members are applied in turn, or (`list` set) the elements
  // of an array read into that field.
  struct Frame {
    Fields fields;
    std::vector<Member> members;
    const Fields::Field* list;
    std::vector<Value> elements;
    std::size_t next;
  };

  // One step from a record down: a field name or an array position.
  struct Step {
    std::string_view name;
    std::size_t index;
    bool element;
  };

  void Drain() {
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      const bool by_member = frame.list == nullptr || frame.list->type == Fields::Type::kRecordMap;
      if (by_member ? frame.next == frame.members.size() : frame.next == frame.elements.size()) {
        frames_.pop_back();
        if (!path_.empty()) path_.pop_back();  // frames below a record own a step
        continue;
      }
      const std::size_t pushed = frames_.size();
      if (frame.list == nullptr) {
        const Member& member = frame.members[frame.next++];
        const Fields::Field* field = Find(frame.fields, MemberName(member.name, buffer_));
        if (field == nullptr) continue;
        path_.push_back({field->name, 0, false});
        Apply(*field, member.value);
      } else if (by_member) {
        // A member of a map: a fresh record under its name.
        const Fields::Field& map = *frame.list;
        const Member& member = frame.members[frame.next++];
        Fields nested;
        const std::string& name =
            map.new_entry(map.target, std::string(MemberName(member.name, buffer_)), nested);
        path_.push_back({name, 0, false});
        PushRecord(std::move(nested), member.value);
      } else {
        const Fields::Field& list = *frame.list;
        const std::size_t index = frame.next++;
        const Value element = frame.elements[index];
        // Every element gets a record, so that positions match the source.
        Fields nested;
        list.new_record(list.target, nested);
        path_.push_back({{}, index, true});
        PushRecord(std::move(nested), element);
      }
      if (frames_.size() == pushed) path_.pop_back();  // no frame took the step
    }
  }

  // Reads an object into a fresh record; null leaves it empty.
  void PushRecord(Fields nested, Value value) {
    if (value.kind() == Kind::kObject) {
      frames_.push_back({std::move(nested), value.Members(), nullptr, {}, 0});
    } else if (value.kind() != Kind::kNull) {
      Mismatch(value, "record");
    }
  }

  static const Fields::Field* Find(const Fields& fields, std::string_view name) {
    for (const Fields::Field& f : fields.fields_) {
      if (f.name == name) return &f;
    }
    for (const Fields::Field& f : fields.fields_) {
      if (EqualFoldAscii(f.name, name)) return &f;
    }
    return nullptr;
  }

  // Stores a member's value; records and arrays of records push a frame.
  void Apply(const Fields::Field& field, Value value) {
    using Type = Fields::Type;
    // A raw field keeps a null as the four characters; others stay empty.
    if (value.kind() == Kind::kNull && field.type != Fields::Type::kRaw) return;
    switch (field.type) {
      case Type::kText:
        if (value.kind() != Kind::kString) return Mismatch(value, "text field");
        *static_cast<std::string*>(field.target) = value.String();
        return;
      case Type::kBool:
        if (value.kind() != Kind::kBool) return Mismatch(value, "bool field");
        *static_cast<bool*>(field.target) = value.Bool();
        return;
      case Type::kInt:
        if (std::optional<std::int64_t> n = value.Int()) {
          *static_cast<std::int64_t*>(field.target) = *n;
          return;
        }
        return Mismatch(value, "integer field");
      case Type::kRaw:
        static_cast<std::string*>(field.target)->assign(value.raw());
        return;
      case Type::kRecord: {
        if (value.kind() != Kind::kObject) return Mismatch(value, "record field");
        Fields nested;
        field.new_record(field.target, nested);
        frames_.push_back({std::move(nested), value.Members(), nullptr, {}, 0});
        return;
      }
      case Type::kRecords:
        if (value.kind() != Kind::kArray) return Mismatch(value, "array field");
        field.clear(field.target);
        frames_.push_back({Fields(), {}, &field, value.Elements(), 0});
        return;
      case Type::kRecordMap:
        if (value.kind() != Kind::kObject) return Mismatch(value, "map field");
        field.clear(field.target);
        frames_.push_back({Fields(), value.Members(), &field, {}, 0});
        return;
      case Type::kTexts: {
        if (value.kind() != Kind::kArray) return Mismatch(value, "array field");
        auto& texts = *static_cast<std::vector<std::string>*>(field.target);
        texts.clear();
        const std::vector<Value> elements = value.Elements();
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (elements[i].kind() == Kind::kString) {
            texts.push_back(elements[i].String());
            continue;
          }
          path_.push_back({{}, i, true});
          Mismatch(elements[i], "text");
          path_.pop_back();
        }
        return;
      }
    }
  }

  // Keeps the first mismatch, naming the value by path_: "owner.id",
  // "items[2].id".
  void Mismatch(Value value, std::string_view target) {
    if (first_mismatch_) return;
    std::string text = "cannot read ";
    text += KindName(value.kind());
    // A number is worth showing: "1.5" or "1e2" tell why it is no integer.
    if (value.kind() == Kind::kNumber && value.raw().size() <= 32) {
      text += ' ';
      text += value.raw();
    }
    text += " into ";
    text += target;
    text += " \"";
    std::string path;
    for (const Step& step : path_) {
      if (step.element) {
        path += '[' + std::to_string(step.index) + ']';
      } else if (!step.name.empty()) {
        if (!path.empty()) path += '.';
        path += step.name;
      }
    }
    text += path;
    text += '"';
    first_mismatch_.emplace(std::move(text), &kTypeMismatch);
  }

  // Field pointers and names in frames and steps point into the Fields
  // vectors of outer frames, whose buffers stay put when frames_ grows.
  std::vector<Frame> frames_;
  std::vector<Step> path_;
  std::string buffer_;
  std::optional<Error> first_mismatch_;
};

namespace {

Error TopLevelMismatch(Kind kind, std::string_view target) {
  std::string text = "cannot read ";
  text += KindName(kind);
  text += " into ";
  text += target;
  return Error(std::move(text), &kTypeMismatch);
}

}  // namespace

Result<void> ReadRecord(std::string_view text, const Fields& fields) {
  Result<Document> doc = Document::Parse(text);
  if (!doc) return Fail(std::move(doc.error()));
  const Value root = doc->root();
  if (root.kind() == Kind::kNull) return {};
  if (root.kind() != Kind::kObject) return Fail(TopLevelMismatch(root.kind(), "record"));
  RecordReader reader;
  reader.Run(fields, root);
  if (reader.first_mismatch()) return Fail(std::move(*reader.first_mismatch()));
  return {};
}

namespace internal {

Result<void> ReadList(std::string_view text, const Fields& list) {
  Result<Document> doc = Document::Parse(text);
  if (!doc) return Fail(std::move(doc.error()));
  const Value root = doc->root();
  if (root.kind() == Kind::kNull) return {};
  if (root.kind() != Kind::kArray) return Fail(TopLevelMismatch(root.kind(), "list of records"));
  RecordReader reader;
  reader.RunField(list.fields_.front(), root);
  if (reader.first_mismatch()) return Fail(std::move(*reader.first_mismatch()));
  return {};
}

}  // namespace internal

Result<std::map<std::string, std::string>> ReadMap(std::string_view text) {
  Result<Document> doc = Document::Parse(text);
  if (!doc) return Fail(std::move(doc.error()));
  const Value root = doc->root();
  std::map<std::string, std::string> out;
  if (root.kind() == Kind::kNull) return out;
  if (root.kind() != Kind::kObject) return Fail(TopLevelMismatch(root.kind(), "map"));
  std::string buffer;
  for (const Member& member : root.Members()) {
    out.insert_or_assign(std::string(MemberName(member.name, buffer)),
                         std::string(member.value.raw()));
  }
  return out;
}

}  // namespace skyvane::base::json
