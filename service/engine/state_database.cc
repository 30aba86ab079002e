/*
 * Turns a member list into the CR LF text of "addb" and back, and moves that text to and from the
 * HSM through the library's chunk callbacks. A save serialises the list, renames the stored object
 * to the backup name in one session, then writes the new text in a second session under another
 * login. A read collects the chunks in a sink and parses them once the session is closed. A
 * missing or damaged object still counts as a successful read, with the records that could be
 * recovered.
 */
#include "service/engine/state_database.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"
#include "orvclient/orvclient.h"
#include "service/hsmusers/hsm_operations.h"
#include "service/log/service_log.h"

namespace trova {
namespace {

// Bytes that could break a line are replaced one for one, so the field keeps its length and the
// size reserved by SerializeStateText stays exact.
void AppendField(std::string& out, const std::string& field) {
  for (char c : field) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  out.append("\r\n");
}

struct ReadSink {
  std::string text;
  bool tooLarge = false;
  bool delivered = false;
};

int32_t CollectChunk(const uint8_t* bytes, uint32_t count, void* context, int32_t /*last*/) {
  auto* sink = static_cast<ReadSink*>(context);
  if (sink == nullptr) return 0;
  sink->delivered = true;
  if (sink->tooLarge) return 0;
  // The chunk that would pass the cap is dropped whole, as are later ones, but the answer stays 0:
  // the read runs to its end and Read can still parse what was gathered before.
  if (sink->text.size() + count > kMaxStateObjectSize) {
    sink->tooLarge = true;
    return 0;
  }
  if (count > 0 && bytes != nullptr) sink->text.append(reinterpret_cast<const char*>(bytes), count);
  return 0;
}

// Copies the next bytes of the buffer for the library.
int32_t SupplyChunk(uint8_t* dest, uint32_t* count, void* context, int32_t* last) {
  auto* b = static_cast<StateBuffer*>(context);
  *last = 0;
  if (b->position >= b->length) {
    *last = 1;
    b->position = 0;
    *count = 0;
    return 0;
  }
  uint32_t n = std::min(*count, b->length - b->position);
  std::memcpy(dest, b->text.data() + b->position, n);
  b->position += n;
  *count = n;
  if (b->position >= b->length) *last = 1;
  return 0;
}

// A non-zero answer ends the read, as one chunk is enough to show that the object exists;
// BackupHsmObject accepts the resulting ORV_E_CALLBACK.
int32_t StopAtFirstChunk(const uint8_t*, uint32_t, void*, int32_t) {
  return 1;
}

}  // namespace

std::string SerializeStateText(const MemberList& members) {
  std::string text;
  size_t size = 0;
  // The 6 covers the CR LF after each of the three fields: "u1", "ana" and "Ana" give 2 + 3 + 3 +
  // 6 = 14 bytes.
  for (const auto& m : members)
    size += m.hsmUserId.size() + m.logonName.size() + m.commonName.size() + 6;
  text.reserve(size);
  for (const auto& m : members) {
    AppendField(text, m.hsmUserId);
    AppendField(text, m.logonName);
    AppendField(text, m.commonName);
  }
  return text;
}

bool ParseStateText(std::string_view text, MemberList* records) {
  static constexpr size_t kLimits[3] = {kMaxIdLine, kMaxLogonLine, kMaxCommonNameLine};
  size_t pos = 0;
  while (pos < text.size()) {
    std::string lines[3];
    for (int k = 0; k < 3; ++k) {
      // The explicit length 3 keeps the NUL in the search set. For "ab\r\n" `end` is 2, the pair
      // is confirmed at 2 and 3, and the next line starts at 4.
      size_t end = text.find_first_of(std::string_view("\r\n\0", 3), pos);
      if (end == std::string_view::npos || end - pos > kLimits[k]) return false;
      if (end + 1 >= text.size() || text[end] != '\r' || text[end + 1] != '\n') return false;
      lines[k].assign(text.substr(pos, end - pos));
      pos = end + 2;
    }
    // Appended only after all three lines have passed, so damage never leaves half a record. The
    // text holds the id first, while DirectoryMember takes it last.
    records->push_back(
        DirectoryMember{std::move(lines[1]), std::move(lines[2]), std::move(lines[0])});
  }
  return true;
}

HsmSettings StateDatabase::IntegrationLogin(const std::string& host) const {
  return HsmSettings{host, kIntegrationAccount, integrationPassword_};
}

bool StateDatabase::Save(const MemberList& members) {
  StateBuffer buffer;
  buffer.text = SerializeStateText(members);
  // Only a list without members gives an empty text, as even three empty fields make 6 bytes.
  // Returning here leaves the stored object and its backup untouched.
  if (buffer.text.empty()) {
    ServiceLog::Write(LogLevel::Console, "Nao existem dados a serem salvos em 'addb'");
    return false;
  }
  return Write(buffer);
}

int32_t BackupHsmObject(const HsmSettings& login, const std::string& name,
                        const std::string& backupName) {
  OrvSession session = nullptr;
  int32_t code = OpenHsmSession(login, &session);
  if (code != ORV_OK) return code;
  // Only when there is something to move may the older copy be replaced: a
  // backup must never be thrown away in exchange for nothing.
  int32_t probe = OrvReadFile(session, name.c_str(), StopAtFirstChunk, nullptr);
  if (probe == ORV_E_NO_OBJECT) {
    OrvCloseSession(&session, 0);
    return ORV_E_NO_OBJECT;
  }
  if (probe != ORV_OK && probe != ORV_E_CALLBACK) {
    OrvCloseSession(&session, 0);
    return probe;
  }
  // The first backup has no older copy to remove, so this result is not looked at; the rename
  // decides the returned code.
  OrvRemoveObj(session, backupName.c_str());
  code = OrvRenameObj(session, name.c_str(), backupName.c_str(), 0);
  OrvCloseSession(&session, 0);
  return code;
}

bool StateDatabase::Write(StateBuffer& buffer) {
  HsmSettings& cache = writeLogin_;
  LoadHsmSettings(cache);
  // Tested before the cast below, which would keep only the low 32 bits of a larger size.
  if (buffer.text.size() > UINT32_MAX) {
    ServiceLog::Write(
        LogLevel::Error,
        "Nao foi possivel salvar 'addb'. Procure o atendimento de Suporte. Codigo %d.",
        static_cast<int32_t>(ORV_E_TOO_LONG));
    return false;
  }
  buffer.length = static_cast<uint32_t>(buffer.text.size());
  buffer.position = 0;

  int32_t code = BackupHsmObject(IntegrationLogin(cache.host), kStateObject, kStateBackupObject);
  if (code != ORV_OK && code != ORV_E_NO_OBJECT) {
    ServiceLog::Write(LogLevel::Error,
                      "Nao foi possivel fazer o backup interno 'addb'. Procure o atendimento de "
                      "Suporte. Codigo %d.",
                      code);
    return false;
  }
  ServiceLog::Write(LogLevel::Console, "Backup de 'addb' realizado com sucesso");

  OrvSession session = nullptr;
  code = OpenHsmSession(cache, &session);
  if (code != ORV_OK) {
    ServiceLog::Write(LogLevel::Warning,
                      "Nao foi possivel efetuar conexao com o HSM/Brivet. Codigo %d", code);
    return false;
  }
  if (buffer.length == 0) {
    OrvCloseSession(&session, 0);
    return false;
  }
  // This session uses the stored operator's login, so the name carries the owning account; the
  // backup logs in as that account and uses the bare name.
  code = OrvWriteFile(session, kQualifiedStateObject, buffer.length, SupplyChunk, &buffer);
  OrvCloseSession(&session, 0);
  if (code != ORV_OK) {
    ServiceLog::Write(
        LogLevel::Error,
        "Nao foi possivel salvar 'addb'. Procure o atendimento de Suporte. Codigo %d.", code);
    return false;
  }
  return true;
}

bool StateDatabase::Read(MemberList& records) {
  HsmSettings& cache = readLogin_;
  LoadHsmSettings(&cache.host, nullptr, nullptr);
  OrvSession session = nullptr;
  if (OpenHsmSession(IntegrationLogin(cache.host), &session) != ORV_OK) return false;
  ReadSink sink;
  int32_t code = OrvReadFile(session, kQualifiedStateObject, CollectChunk, &sink);
  OrvCloseSession(&session, 0);
  if (code == ORV_E_NO_OBJECT) {
    ServiceLog::Write(LogLevel::Warning,
                      "O base de dados 'addb' nao existe dentro do HSM/Brivet. Por enquanto "
                      "nenhuma acao eh necessaria");
    return true;
  }
  if (code != ORV_OK) return false;
  if (!sink.delivered) return true;  // nothing delivered: nothing to count
  try {
    // The parse stands first so that it runs for an oversized object too; the records before the
    // damage are kept and the read still returns true.
    bool whole = ParseStateText(sink.text, &records) && !sink.tooLarge;
    if (!whole) {
      ServiceLog::Write(
          LogLevel::Warning,
          "O base de dados 'addb' estah danificado. Foram lidos apenas %d registro(s)",
          static_cast<int32_t>(records.size()));
    }
  } catch (const std::bad_alloc&) {
    ServiceLog::Write(LogLevel::Error,
                      "Erro na leitura de 'addb'. Procure o atendimento de Suporte. Codigo 101.");
    return false;
  }
  return true;
}

}  // namespace trova
