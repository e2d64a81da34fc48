#include "storage/run/delete-query.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/task/assertion-text.h"
#include "framework/task/backup-id-tools.h"
#include "framework/text/wide.h"
#include "storage/run/archive-queries.h"
#include "storage/run/query-retry.h"
#include "storage/run/request-limits.h"
#include "storage/run/run-session.h"
#include "storage/wrapper/filespace.h"
#include "storage/wrapper/store-retry.h"
#include "storage/wrapper/transaction.h"
#include "storage/wrapper/vorn-exception.h"

namespace {

bool hasWildcard(const std::u16string& text) {
    return text.find_first_of(u"*?") != std::u16string::npos;
}

void traceLine(const std::string& text) {
    OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, "queryVlq(DeleteMessage)", text);
}

// The request asks only for what it names: refuse patterns hidden in its texts, and a part that
// names neither a file nor a backup id (it would select every object of the node).
bool acceptable(const DeleteMessage& m) {
    if (m.getParts().empty()) return !m.getBackupIdPrefix().empty() && !hasWildcard(m.getBackupIdPrefix());
    return std::none_of(m.getParts().begin(), m.getParts().end(), [](const ZOLT_FilePart& p) {
        return hasWildcard(p.getFilename()) || hasWildcard(p.getDescription()) ||
               (p.getFilename().empty() && p.getDescription().empty());
    });
}

std::u16string runKey(const OKR_Object_Description& od) {
    if (od.description().size() < 16) throw std::out_of_range("description too short for a run key");
    return od.description().substr(0, 16);
}

// The one error path of the query and the deletion, called inside a catch: a storage failure as
// ZUQ5001E with the server's text, any other cause as ZUQ9001E naming the operation. 2.
int reportFailure(const char* operation) {
    auto trace = [operation](const std::string& text) {
        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, operation, " *** Exception ***: Caught " + text);
    };
    try {
        throw;
    } catch (const OKR_Vorn::Exception& e) {
        trace(std::string("OKR_Vorn::Exception: ") + e.what());
        okr_log_msgid(zuq::ZUQ5001E, nullptr, 0, std::string(e.what()));
    } catch (const OKR_AssertionText& t) {
        trace(t.text());
        okr_log_internal_error(nullptr, 0, __FILE__, __LINE__, operation, t.text());
    } catch (const std::exception& e) {
        trace(e.what());
        okr_log_internal_error(nullptr, 0, __FILE__, __LINE__, operation, e.what());
    } catch (...) {
        trace("unknown exception");
        okr_log_internal_error(nullptr, 0, __FILE__, __LINE__, operation, "unknown exception");
    }
    return 2;
}

// After a failed deletion: one line for each object from `first` on that stays. A file stays
// whole and restorable (its stub goes before its data); a data object without stub goes with the
// next delete of its backup.
void reportLeft(const std::vector<const ObjIdElement*>& objects, size_t first) {
    std::set<std::tuple<int32_t, std::u16string, std::u16string>> told;
    for (size_t i = first; i < objects.size(); ++i) {
        const ObjIdElement& e = *objects[i];
        if (!told.insert({e.kind, e.text1, e.text2}).second) continue;
        okr_log_msgid(e.kind == 0 ? zuq::ZUQ5012E : zuq::ZUQ5013E, nullptr, 0, e.text1, e.text2);
    }
}

}  // namespace

int queryVlq(DeleteMessage& m, RunContext& run) {
    OKR_FUNCTION_TRACE(LOG_context_, "queryVlq(DeleteMessage)");
    if (!acceptable(m)) {
        okr_log_internal_error(nullptr, 0, __FILE__, __LINE__, "queryVlq(DeleteMessage)",
                               "delete request with a wildcard, an empty backup-id prefix or a part "
                               "without file name and backup id refused");
        return 2;
    }
    try {
        RetriedQueries queries(m.getNode(), m.getPassword(), m.getServer());
        // A query that stays refused ends the request: nothing of it is deleted.
        auto refused = [&queries]() -> int {
            traceLine("refused for good: " + queries.refusal());
            okr_log_msgid(zuq::ZUQ5001E, nullptr, 0, queries.refusal());
            return 2;
        };
        std::vector<const OKR_Object_Description*> found_before;
        for (const auto& e : run.inquire_list->items()) found_before.push_back(e.description.get());
        const bool with_parts = !m.getParts().empty();
        if (with_parts) {
            for (const ZOLT_FilePart& part : m.getParts()) {
                // A delete run's entry that no query can carry has its own result; the prune of a
                // backup names only files it stored.
                const std::optional<std::string> refusal = queryRefusal(part, true);
                if (refusal && run.function == kFunctionDelete) {
                    entryRefused(part, *refusal, run);
                    continue;
                }
                traceLine("Query multiple files or descriptions.");
                run.addFile(std::make_unique<FileElement>(part.getFilename(), part.getDescription()));
                const std::u16string name = part.getFilename().empty()
                                                ? std::u16string(kDevicePrefix) + u"*"
                                                : std::u16string(kDevicePrefix) + part.getFilename();
                int rc = 0;
                if (!queries.stubs(stubFilespace(), *run.inquire_list, name, part.getDescription() + u"*",
                                   part.getTargetName(), true, rc))
                    return refused();
                if (rc != 0) traceLine("nothing matched");
            }
        } else {
            traceLine("Query all files.");
            run.addFile(std::make_unique<FileElement>(u"", m.getBackupIdPrefix()));
            int rc = 0;
            if (!queries.stubs(stubFilespace(), *run.inquire_list, std::u16string(kDevicePrefix) + u"*",
                               m.getBackupIdPrefix() + u"*", u"", true, rc))
                return refused();
            if (rc != 0) traceLine("nothing matched");
        }

        // The stubs this request found, and the run keys: those of the stubs in order, then those of
        // the parts' backup ids, which reach the data objects of a backup whose stubs are gone.
        std::vector<const OKR_Object_Description*> mine;
        for (const auto& e : run.inquire_list->items())
            if (std::find(found_before.begin(), found_before.end(), e.description.get()) ==
                found_before.end())
                mine.push_back(e.description.get());
        std::vector<std::u16string> keys;
        auto addKey = [&keys](const std::u16string& key) {
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        };
        for (const auto& e : run.inquire_list->items())
            if (std::find(mine.begin(), mine.end(), e.description.get()) != mine.end())
                addKey(runKey(*e.description));
        if (with_parts) {
            for (const ZOLT_FilePart& part : m.getParts())
                if (part.getDescription().size() >= 16 && !hasWildcard(part.getDescription()))
                    addKey(part.getDescription().substr(0, 16));
        } else {
            // The runs of the prefix's data objects, also those whose stubs are gone.
            InquireSetList prefixed;
            if (!queries.sets(muxFilespace(), prefixed, u"\\" + m.getBackupIdPrefix() + u"*",
                              m.getBackupIdPrefix() + u"*"))
                return refused();
            for (const InquiredSet& set : prefixed.items())
                if (set.set->description().size() >= 16) addKey(set.set->description().substr(0, 16));
        }

        for (const auto& key : keys) {
            // Every stub of the run, of any program: a data object that a stub staying names stays.
            InquireList all;
            int rc = 0;
            if (!queries.stubs(stubFilespace(), all, u"*", key + u"*", u"", true, rc)) return refused();
            std::set<std::u16string> named;
            size_t found = 0;
            for (const InquiredObject& s : all.items()) {
                const bool going =
                    std::any_of(mine.begin(), mine.end(), [&](const OKR_Object_Description* d) {
                        return ds64_value(d->object_id()) == ds64_value(s.description->object_id());
                    });
                if (going)
                    ++found;
                else
                    named.insert(MakeMuxName(*s.description));
            }
            // Without every stub found here, nothing tells whether the run's data is still needed.
            std::set<uint64_t> ours;
            for (const OKR_Object_Description* d : mine)
                if (runKey(*d) == key) ours.insert(ds64_value(d->object_id()));
            if (found < ours.size())
                throw OKR_Vorn::Exception("not every stub of run " + kvz::toMultibyte(key) + " answered",
                                          static_cast<int16_t>(rc));
            InquireSetList sets;
            if (!queries.sets(muxFilespace(), sets, u"\\" + key + u"*", key + u"*")) return refused();
            for (InquiredSet& set : sets.take()) {
                if (named.count(set.set->mux_filename()) != 0) {
                    traceLine("Data object " + kvz::toMultibyte(set.set->mux_filename()) +
                              " kept: a stub that stays names it.");
                    continue;
                }
                run.inquire_set_list->append(std::move(set.set), set.server);
            }
        }
        return 0;
    } catch (...) {
        return reportFailure("queryVlq(DeleteMessage)");
    }
}

int deleteObjects(const ObjIdList& list, const DeleteMessage& m) {
    OKR_FUNCTION_TRACE(LOG_context_, "deleteObjects()");
    // Each stored object once (two parts may find the same), and each name's line once all of
    // its objects are gone.
    std::vector<const ObjIdElement*> objects;
    std::map<std::tuple<int32_t, std::u16string, std::u16string>, int> remaining;
    {
        std::set<uint64_t> seen;
        for (const ObjIdElement& entry : list) {
            if (!seen.insert(ds64_value(entry.object_id)).second) continue;
            objects.push_back(&entry);
            ++remaining[{entry.kind, entry.text1, entry.text2}];
        }
    }
    size_t committed = 0;  // the objects before it are deleted
    try {
        std::unique_ptr<OKR_Vorn::Session> session;
        auto open = [&m] { return openRunSession(m.getNode(), m.getPassword(), m.getServer()); };
        // A refusal that stays: its cause, and a line for each name from `first` on that is left.
        auto refused = [&objects](const OKR_Vorn::StoreOutcome& o, size_t first) {
            okr_log_msgid(zuq::ZUQ5001E, nullptr, 0, o.refusal);
            reportLeft(objects, first);
            return 2;
        };
        int32_t limit = 1;
        const OKR_Vorn::StoreOutcome opened = OKR_Vorn::retried(
            "deleteObjects()", session, open,
            [&limit](OKR_Vorn::Session& s) { limit = std::max<int32_t>(1, s.max_objects_per_txn()); });
        if (!opened.done) return refused(opened, 0);
        for (size_t first = 0; first < objects.size(); first += static_cast<size_t>(limit)) {
            const size_t end = std::min(objects.size(), first + static_cast<size_t>(limit));
            // One transaction of the server's size: its objects deleted and committed. A refusal (of
            // a deletion, the begin or the commit) leaves nothing of it deleted; it is asked again on
            // a new session by the rule of storage/wrapper/store-retry.h.
            const OKR_Vorn::StoreOutcome done =
                OKR_Vorn::retried("deleteObjects()", session, open, [&](OKR_Vorn::Session& s) {
                    OKR_Vorn::Transaction transaction(s);
                    for (size_t i = first; i < end; ++i) {
                        const ObjIdElement* entry = objects[i];
                        OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, "deleteObjects()",
                                       "Deleting object " + kvz::toMultibyte(entry->text1) + " " +
                                           kvz::toMultibyte(entry->text2));
                        try {
                            transaction.delete_object(entry->object_id);
                        } catch (const OKR_Vorn::Exception& e) {
                            // Gone already (a delete killed before, another one at the same time):
                            // what this delete wanted, so it counts as deleted.
                            if (e.answer() != OKR_Vorn::StoreAnswer::NotThere) throw;
                            OKR_TRACE_LINE(LOG__DEBUG, LOG_context_, "deleteObjects()",
                                           "Object " + kvz::toMultibyte(entry->text1) + " " +
                                               kvz::toMultibyte(entry->text2) + " is gone already.");
                        }
                    }
                    const int16_t rc = transaction.commit();
                    if (rc != 0) throw OKR_Vorn::Exception(s.handle(), rc, OKR_Vorn::StoreCall::Delete);
                });
            if (!done.done) return refused(done, first);
            for (size_t i = first; i < end; ++i) {
                const ObjIdElement* p = objects[i];
                if (--remaining[{p->kind, p->text1, p->text2}] == 0)
                    okr_log_msgid(zuq::ZUQ2003I, nullptr, 0, p->text1, p->text2);
            }
            committed = end;
        }
        return 0;
    } catch (...) {
        const int rc = reportFailure("deleteObjects()");
        reportLeft(objects, committed);
        return rc;
    }
}
