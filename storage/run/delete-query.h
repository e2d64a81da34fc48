// Deleting stored objects: the query that finds what belongs to a DeleteMessage, and
// the deletion of a list of objects in transactions of the server's size.
//
// A delete and a prune (a backup run's delete of old versions) both come here, and both
// remove every stored object of what they remove: twin stubs of one file and backup id (a
// retried set, two backups in one minute) are all found and all deleted, and a file is said
// deleted only once every object of it is gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/msg/request-messages.h"
#include "framework/task/ds64.h"
#include "storage/run/run-lists.h"

// One object to delete: a stub (kind 0: its description and file name) or a
// multiplexed data object (kind 1: its description and name).
struct ObjIdElement {
    dsStruct64_t object_id{};
    std::u16string text1;
    std::u16string text2;
    int32_t kind = 0;
};
using ObjIdList = std::vector<ObjIdElement>;

// Fills the run's file list, stubs and sets for the request: every stub of each part, twins
// included (or every stub of the backup-id prefix when the request has none), then the data
// objects of the runs those stubs belong to and of the run of each part's backup id (without
// parts: of every data object of the prefix), so a delete reaches the data objects whose stubs a
// failed or killed delete already removed. A
// data object is taken only when no stub of the run that stays (of this or another program's
// backup, in file space "kvz") names it. A part that matches nothing is no error. Wildcards in a
// name, id or prefix, an empty prefix without parts and a part with neither file name nor backup
// id are refused (ZUQ9001E). Each query goes through RetriedQueries (storage/run/query-retry.h): a
// refused one is asked again once on a new session. 0, or 2 on a refusal of the request, a
// query that stays refused (ZUQ5001E with the server's text; a check of a run's stubs that
// misses one found before counts as one) or another failure (ZUQ9001E); nothing more is queried
// then; what was added stays.
int queryVlq(DeleteMessage& m, RunContext& run);

// Deletes the objects, each id once, in list order in consecutive transactions of the server's
// size; ZUQ2003I once for each name (kind and both texts) when the transaction that deleted the
// last of its objects has committed; an object the store no longer has (a killed delete or another
// one at the same time took it) counts as deleted. A caller that lists every stub before every data
// object gets a delete that can stop anywhere and be run again. A transaction whose deletion, begin or commit
// is refused is asked again once on a new session (storage/wrapper/store-answer.h). 0, or 2 when the
// session failed or a transaction stayed refused (ZUQ5001E with the server's text, or ZUQ9001E
// with another cause; what a committed transaction deleted stays deleted; nothing later is tried;
// each name left gets its line: ZUQ5012E a stub, ZUQ5013E a data object).
int deleteObjects(const ObjIdList& list, const DeleteMessage& m);
