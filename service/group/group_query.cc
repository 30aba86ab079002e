#include "service/group/group_query.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/deployment.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/trusted_file.h"
#include "ldap/directory_session.h"
#include "service/group/hsm_user_id.h"
#include "service/group/member_range.h"
#include "service/log/service_log.h"

namespace trova {
namespace {

// groupPathLogged: the group path goes to the log once per process.

LdapConnectOptions ServiceConnectOptions(const GroupQuery& query, const LdapEndpoint& endpoint,
                                         const StopRequest& stop) {
  return DirectoryConnectOptions(endpoint, query.deployment, [&stop] { return stop.IsSet(); });
}

// The object a Windows bind to "LDAP://host" stands for is the domain object;
// reading it (after the root DSE names it) shows that the bound account can
// read the directory, which an anonymous session cannot.
bool ReadBoundDomainObject(LdapConnection& connection) {
  std::string namingContext;
  if (!ReadDefaultNamingContext(connection, &namingContext).ok()) return false;
  LdapSearchRequest request;
  request.base = namingContext;
  request.attributes = {"distinguishedName"};
  LdapSearchReply reply = connection.Search(request);
  return reply.status.ok() && !reply.entries.empty();
}

LdapSearchRequest MemberReadRequest(const std::string& dn) {
  LdapSearchRequest request;
  request.base = dn;
  request.scope = LdapScope::kBase;
  request.attributes = {"objectClass", "cn", "sAMAccountName"};
  return request;
}

const std::string* FirstValue(const LdapEntry& entry, std::string_view name) {
  const LdapAttribute* a = entry.Find(name);
  return a != nullptr && !a->values.empty() ? &a->values.front() : nullptr;
}

// The record of one member read; empty fields for a member that is not a user.
DirectoryMember RecordOf(const LdapEntry& entry) {
  DirectoryMember m;
  const LdapAttribute* classes = entry.Find("objectClass");
  if (classes == nullptr || !IsDirectoryUser(classes->values)) return m;
  if (const std::string* cn = FirstValue(entry, "cn")) m.commonName = Utf8ToNarrow(*cn);
  if (const std::string* sam = FirstValue(entry, "sAMAccountName")) {
    LogonIdentity who = IdentifyLogon(*sam);
    m.logonName = std::move(who.logonName);
    m.hsmUserId = std::move(who.hsmUserId);
  } else {
    m.hsmUserId = DeriveHsmUserId(m.logonName);
  }
  return m;
}

// A member that is not a user, for the dry run: its name and kind.
SkippedMember SkippedOf(const LdapEntry& entry, const std::string& dn, size_t index) {
  SkippedMember skipped;
  skipped.index = index;
  const std::string* cn = FirstValue(entry, "cn");
  skipped.name = cn != nullptr ? *cn : dn;
  const LdapAttribute* classes = entry.Find("objectClass");
  skipped.kind = classes != nullptr ? SkippedKindOf(classes->values) : SkippedKind::kOther;
  return skipped;
}

// A member read that found no object: the DN no longer exists, is not
// visible to the account, or lies in another domain (a referral).
bool FoundNoObject(const LdapSearchReply& reply) {
  if (reply.status.ok()) return reply.entries.empty();
  return reply.status.outcome == LdapOutcome::kServerError &&
         (reply.status.code == kLdapNoSuchObject || reply.status.code == kLdapReferral);
}

void WarnMemberUnreadable() {
  ServiceLog::Write(LogLevel::Warning, "Nao foi possivel obter dados do usuario dentro do Grupo");
}

// The group's change counter: Active Directory and Samba both raise it with
// every change of the object, a change of its member list included.
constexpr char kChangeCounter[] = "uSNChanged";

std::string ChangeCounterOf(const LdapEntry& entry) {
  const std::string* value = FirstValue(entry, kChangeCounter);
  return value != nullptr ? *value : std::string();
}

// The group object with its class, its change counter and the first window
// of its member list, read on `connection` (null: the second bind failed);
// on success `collection` holds that first window. Every failure logs the
// step's message.
bool ReadGroupObject(const GroupQuery& query, LdapConnection* connection,
                     const std::string& groupDn, const StopRequest& stop,
                     std::optional<GroupMembers>& collection) {
  LdapSearchReply groupRead;
  const int step = query.deployment.directoryRangeStep;
  if (connection != nullptr) {
    LdapSearchRequest request;
    request.base = groupDn;
    request.attributes = {"objectClass", kChangeCounter, MemberWindowAttribute(0, step)};
    groupRead = connection->Search(request);
  }
  if (connection == nullptr || !groupRead.status.ok() || groupRead.entries.empty() ||
      stop.IsSet()) {
    ServiceLog::Write(LogLevel::Warning,
                      "Nao foi possivel conectar com o caminho completo no Controlador de "
                      "Dominio (DC)");
    return false;
  }
  const LdapEntry& group = groupRead.entries.front();

  // Group interface: the object is a group.
  const LdapAttribute* classes = group.Find("objectClass");
  const bool isGroup =
      classes != nullptr &&
      std::any_of(classes->values.begin(), classes->values.end(),
                  [](const std::string& c) { return AsciiEqualsIgnoreCase(c, "group"); });
  if (!isGroup || stop.IsSet()) {
    ServiceLog::Write(LogLevel::Warning,
                      "Nao foi possivel obter interface para comunicacao com o Grupo de pesquisa");
    return false;
  }

  // Members collection: the first window of `member` fits what was asked.
  MemberWindow window = ReadMemberWindow(group, 0, step);
  if (!window.valid || stop.IsSet()) {
    ServiceLog::Write(LogLevel::Warning,
                      "Nao foi possivel obter interface para os membros do Grupo pesquisado");
    return false;
  }
  collection.emplace(GroupMembers{
      query, *connection, stop, groupDn, {}, window.last, window.next, ChangeCounterOf(group), 1});
  if (window.values != nullptr) collection->memberDns = *window.values;
  if (query.observer != nullptr) query.observer->MemberWindowRead(1);
  return true;
}

}  // namespace

SkippedKind SkippedKindOf(const std::vector<std::string>& objectClasses) {
  // The most telling class first: a computer is also a user, a group is
  // nothing else.
  static constexpr struct {
    const char* objectClass;
    SkippedKind kind;
  } kKinds[] = {
      {"computer", SkippedKind::kComputer},
      {"group", SkippedKind::kGroup},
      {"contact", SkippedKind::kContact},
  };
  for (const auto& k : kKinds) {
    for (const std::string& c : objectClasses) {
      if (AsciiEqualsIgnoreCase(c, k.objectClass)) return k.kind;
    }
  }
  return SkippedKind::kOther;
}

bool QueryGroupMembers(GroupQuery& query, MemberList& members, const StopRequest& stop) {
  if (query.skipped != nullptr) query.skipped->clear();
  if (stop.IsSet()) return false;
  if (!FetchGroupMembers(query, members, stop)) return false;
  // A walk cut short by a stop has read only part of the group: its count
  // would read as the group's size, so none is logged.
  if (stop.IsSet()) return true;
  ServiceLog::Write(LogLevel::Info, "Quantidade de usuarios encontrados no Grupo: %d",
                    static_cast<int>(members.size()));
  return true;
}

bool FetchGroupMembers(GroupQuery& query, MemberList& members, const StopRequest& stop) {
  // Library start. Without a usable LDAP library no cycle can ever query the
  // directory, so the whole service stops.
  if (!LdapConnection::LibraryUsable()) {
    ServiceLog::Write(LogLevel::Error, "Nao foi possivel inicializar biblioteca OLE");
    ServiceLog::Write(LogLevel::Warning, "O servico serah parado automaticamente");
    stop.Request();
    return false;
  }
  // The CA file decides which server gets the account's password: one that
  // someone other than root could swap is refused before any contact (the
  // connection would refuse it too, without saying why in the log).
  const std::string& caFile = query.deployment.directoryCaFile;
  TrustRefusal refusal;
  if (!caFile.empty() && !CheckTrustedFile(caFile, &refusal).ok()) {
    ServiceLog::Write(LogLevel::Error,
                      "O arquivo da CA do Controlador de Dominio (DC) %s foi recusado: %s",
                      WidenText(caFile), WidenText(refusal.ForLog()));
    ServiceLog::Write(LogLevel::Warning,
                      "Nao foi possivel conectar no Controlador de Dominio (DC)");
    return false;
  }
  const SyncSettings& settings = query.settings;
  const std::string account = EncodeUtf8(settings.directoryUser);
  const std::string password = EncodeUtf8(settings.directoryPassword);

  // First bind: proves the account against "LDAP://host".
  LdapEndpoint endpoint;
  std::unique_ptr<LdapConnection> first;
  if (!ParseDirectoryPath(settings.directoryPath, &endpoint) ||
      !OpenBoundConnection(ServiceConnectOptions(query, endpoint, stop), account, password, &first)
           .ok() ||
      stop.IsSet()) {
    ServiceLog::Write(LogLevel::Warning,
                      "Nao foi possivel conectar no Controlador de Dominio (DC)");
    return false;
  }

  // Path of the bound object: the bound account reads the domain object.
  if (!ReadBoundDomainObject(*first) || stop.IsSet()) {
    ServiceLog::Write(LogLevel::Warning, "Nao foi possivel obter o caminho completo do Dominio");
    return false;
  }

  // The group path, logged by the first query of the process.
  const std::string groupPath = NarrowText(settings.directoryPath) + "/" + settings.groupDn;
  if (!query.groupPathLogged) {
    query.groupPathLogged = true;
    ServiceLog::Write(LogLevel::Info, "%s", WidenText(groupPath));
  }

  // Second bind: a connection of its own for the group path, then the group
  // object with its class and the first window of its member list. An empty
  // DN would name the root DSE, which exists; it names no group.
  first.reset();
  const std::string groupDn = NarrowToUtf8(settings.groupDn);
  std::unique_ptr<LdapConnection> connection;
  if (groupDn.empty() || !OpenBoundConnection(ServiceConnectOptions(query, endpoint, stop), account,
                                              password, &connection)
                              .ok()) {
    connection.reset();
  }
  // The windows are separate searches: a member added or removed between two
  // of them shifts the later windows, and the list read is then neither the
  // old group nor the new one (a member who never left can be missing and
  // would get the removal policy). The group's change counter tells; the
  // list is read again from the group object until one read holds still.
  for (int attempt = 1;; ++attempt) {
    std::optional<GroupMembers> collection;
    if (!ReadGroupObject(query, connection.get(), groupDn, stop, collection)) return false;
    switch (ReadRemainingWindows(*collection)) {
      case MemberListRead::kComplete:
        if (query.observer != nullptr) query.observer->MemberListRead(collection->memberDns);
        return WalkMembers(*collection, members);
      case MemberListRead::kFailed:
        ServiceLog::Write(LogLevel::Warning,
                          "Nao foi possivel iniciar a pesquisa de usuarios dentro do Grupo");
        return false;
      case MemberListRead::kChanged:
        break;
    }
    if (attempt >= kGroupReadAttempts) {
      ServiceLog::Write(LogLevel::Warning,
                        "O Grupo foi alterado durante a leitura dos membros e a leitura nao "
                        "ficou consistente apos %d tentativas",
                        attempt);
      return false;
    }
    ServiceLog::Write(LogLevel::Info,
                      "O Grupo foi alterado durante a leitura dos membros. Lendo os membros "
                      "novamente (tentativa %d de %d)",
                      attempt + 1, kGroupReadAttempts);
  }
}

MemberListRead ReadRemainingWindows(GroupMembers& group) {
  LdapConnection& connection = group.connection;
  const StopRequest& stop = group.stop;
  const int step = group.query.deployment.directoryRangeStep;

  // Enumerator: the remaining windows, until the one ending in "*". A window
  // that fails or does not fit fails the query: acting on a shorter list
  // would take users out of the HSM.
  // A list past the caps fails the query the same way: a server whose
  // windows never end must not grow the service without bound.
  const MemberListCaps& caps = group.query.caps;
  if (static_cast<int64_t>(group.memberDns.size()) > caps.members) return MemberListRead::kFailed;
  while (!group.complete) {
    if (++group.windows > caps.windows || stop.IsSet()) return MemberListRead::kFailed;
    LdapSearchRequest request;
    request.base = group.groupDn;
    request.scope = LdapScope::kBase;
    request.attributes = {MemberWindowAttribute(group.nextWindow, step), kChangeCounter};
    LdapSearchReply reply = connection.Search(request);
    if (!reply.status.ok() || reply.entries.empty()) return MemberListRead::kFailed;
    const LdapEntry& entry = reply.entries.front();
    // A counter that moved explains a window that does not fit, so it is
    // looked at first: the list is read again rather than failed.
    if (ChangeCounterOf(entry) != group.changeCounter) return MemberListRead::kChanged;
    MemberWindow window = ReadMemberWindow(entry, group.nextWindow, step);
    if (!window.valid) return MemberListRead::kFailed;
    if (window.values != nullptr) {
      if (static_cast<int64_t>(window.values->size()) >
          caps.members - static_cast<int64_t>(group.memberDns.size())) {
        return MemberListRead::kFailed;
      }
      group.memberDns.insert(group.memberDns.end(), window.values->begin(), window.values->end());
    }
    group.complete = window.last;
    group.nextWindow = window.next;
    if (group.query.observer != nullptr) group.query.observer->MemberWindowRead(group.windows);
  }
  return stop.IsSet() ? MemberListRead::kFailed : MemberListRead::kComplete;
}

bool WalkMembers(const GroupMembers& group, MemberList& members) {
  LdapConnection& connection = group.connection;
  const StopRequest& stop = group.stop;

  // Enumerator interface: the first reads of the members go out. Several
  // reads stay outstanding on the connection; the answers are put back in
  // `member` order before they are appended.
  const std::vector<std::string>& dns = group.memberDns;
  const size_t window =
      static_cast<size_t>(std::max(1, group.query.deployment.directoryReadWindow));
  std::unordered_map<int, size_t> indexOfRequest;
  std::deque<std::optional<LdapSearchReply>> answers;  // answers[i] is member `appended + i`
  size_t sent = 0;
  size_t appended = 0;
  auto sendUpTo = [&](size_t limit) {
    while (sent < dns.size() && sent < limit) {
      int id = 0;
      if (!connection.StartSearch(MemberReadRequest(dns[sent]), &id).ok()) return false;
      indexOfRequest[id] = sent;
      answers.emplace_back();
      ++sent;
    }
    return true;
  };
  if (!sendUpTo(window) || stop.IsSet()) {
    ServiceLog::Write(LogLevel::Warning,
                      "Nao foi possivel obter interface para os usuarios dentro do Grupo");
    return false;
  }

  // The walk. From here on the result is true unless a read fails.
  while (appended < dns.size()) {
    if (stop.IsSet()) break;
    while (!answers.front().has_value()) {
      LdapSearchReply reply = connection.WaitAny();
      if (reply.id == 0) {
        // A stop request while waiting ends the walk with what was read.
        if (reply.status.outcome == LdapOutcome::kCancelled) return true;
        WarnMemberUnreadable();
        return false;
      }
      auto it = indexOfRequest.find(reply.id);
      if (it == indexOfRequest.end()) continue;
      answers[it->second - appended] = std::move(reply);
      indexOfRequest.erase(it);
    }
    LdapSearchReply reply = std::move(*answers.front());
    answers.pop_front();
    ++appended;
    if (!sendUpTo(appended + window)) {
      WarnMemberUnreadable();
      return false;
    }
    if (FoundNoObject(reply)) {
      // A member without an object is skipped; the walk goes on.
      WarnMemberUnreadable();
    } else if (!reply.status.ok()) {
      // A failed read (connection lost, time limit, server error) would give a
      // shorter list: the query fails instead.
      WarnMemberUnreadable();
      return false;
    } else {
      DirectoryMember record = RecordOf(reply.entries.front());
      if (group.query.skipped != nullptr && record.logonName.empty() && record.hsmUserId.empty()) {
        group.query.skipped->push_back(
            SkippedOf(reply.entries.front(), dns[appended - 1], members.size()));
      }
      members.push_back(record);
      ServiceLog::Write(LogLevel::Console, "membros: [%s] [%s]", WidenText(record.commonName),
                        WidenText(record.logonName));
      if (group.query.observer != nullptr) group.query.observer->MemberAppended(members.size());
    }
    if (stop.IsSet()) break;
  }
  return true;
}

}  // namespace trova
