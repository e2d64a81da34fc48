// Test support: what a store of the embedded storage server holds, read back for checks: the
// objects as vrqadm lists them, an object's data file, its object-info record from the catalog
// (through the sqlite3 program), and copies of stub objects under other names. Header only; the
// test program links platform_os and depends on vrqadm.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/byte-order.h"
#include "platform/os/process.h"
#include "tests/support/store.h"

namespace kvztest {

// One object of the store as vrqadm lists it.
struct ListedObject {
    long long id = 0;
    std::string filespace;
    std::string hl;
    std::string ll;
    long long size = 0;
    std::string description;
};

inline std::vector<ListedObject> listedObjects(const Store& store) {
    const std::string listing = store.admin({"list-objects", "--store", store.storeDir()});
    std::vector<ListedObject> objects;
    size_t start = listing.find('\n');  // behind the heading
    while (start != std::string::npos && start + 1 < listing.size()) {
        const size_t end = listing.find('\n', start + 1);
        const std::string line = listing.substr(start + 1, end == std::string::npos ? end : end - start - 1);
        std::vector<std::string> c;
        for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            c.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (c.size() >= 10) objects.push_back({std::stoll(c[0]), c[2], c[3], c[4], std::stoll(c[7]), c[9]});
        start = end;
    }
    return objects;
}

// The bytes of a stored object's data file.
inline std::vector<char> objectBytes(const Store& store, long long id) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "/data/%02x/%lld.obj", static_cast<unsigned>(id & 0xff), id);
    std::ifstream in(store.storeDir() + rel, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The data a library backup stored under `name` (stub "\\" + name), put together from the valid
// bytes of its run's data object; `problem` names the first block whose header or padding is wrong
// (the blocks hold `blockSize` bytes behind a 20-byte header, numbered from 0).
inline std::vector<char> storedData(const Store& store, const std::string& name, uint32_t blockSize,
                                    std::string& problem) {
    const std::vector<ListedObject> objects = listedObjects(store);
    const ListedObject* stub = nullptr;
    for (const ListedObject& o : objects)
        if (o.filespace == "kvz" && o.ll == "\\" + name) stub = &o;
    if (!stub) {
        problem = "no stub " + name;
        return {};
    }
    std::vector<char> stored;
    for (const ListedObject& o : objects)
        if (o.filespace == "kvzmux" && o.description == stub->description) stored = objectBytes(store, o.id);
    std::vector<char> data;
    const size_t step = 20 + size_t{blockSize};
    if (stored.size() % step != 0) problem = "data object of " + std::to_string(stored.size()) + " bytes";
    for (size_t b = 0; problem.empty() && (b + 1) * step <= stored.size(); ++b) {
        const unsigned char* block = reinterpret_cast<const unsigned char*>(stored.data()) + b * step;
        const uint32_t valid = kvz::bytes::getLE32(block + 8);
        const bool last = (b + 1) * step == stored.size();
        if (valid > blockSize || (!last && valid != blockSize) || kvz::bytes::getLE32(block + 12) != 0 ||
            kvz::bytes::getLE32(block + 16) != b) {
            problem = "header of block " + std::to_string(b);
            break;
        }
        for (size_t i = 20 + valid; i < step; ++i)
            if (block[i] != 0) problem = "padding of block " + std::to_string(b);
        data.insert(data.end(), block + 20, block + 20 + valid);
    }
    return data;
}

// Runs one statement of sqlite3 on the store's catalog; its output.
inline std::string catalogQuery(const Store& store, const std::string& sql) {
    kvz::os::ProcessOptions options;
    options.argv = {"sqlite3", store.storeDir() + "/catalog.db", sql};
    options.output = kvz::os::ProcessOptions::Output::Pipe;
    options.errorToOutput = true;
    options.inputNull = true;
    auto child = kvz::os::ChildProcess::start(options);
    const std::string out = child.readAll();
    if (child.wait() != 0) throw std::runtime_error("sqlite3 failed: " + out);
    return out;
}

// The object-info record of a stored object.
inline std::vector<unsigned char> objectInfo(const Store& store, long long id) {
    const std::string hex =
        catalogQuery(store, "SELECT hex(obj_info) FROM objects WHERE id = " + std::to_string(id) + ";");
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[i])); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Copies every stub object (file space "kvz") whose name begins with `from` under the name with
// `to` in place of that beginning; data, description and info unchanged. Test-made texts only.
inline void copyStubsUnder(const Store& store, const std::string& from, const std::string& to) {
    const std::string n = std::to_string(from.size());
    catalogQuery(store,
                 "INSERT INTO objects(fs_id, kind, hl, ll, obj_type, owner, descr, obj_info, mc, ins_date,"
                 " exp_date, size_estimate, size, compressed, state, deact_date)"
                 " SELECT o.fs_id, o.kind, o.hl, '" +
                     to + "' || substr(o.ll, " + std::to_string(from.size() + 1) +
                     "), o.obj_type, o.owner, o.descr, o.obj_info, o.mc, o.ins_date, o.exp_date,"
                     " o.size_estimate, o.size, o.compressed, o.state, o.deact_date"
                     " FROM objects o JOIN filespaces f ON f.id = o.fs_id"
                     " WHERE f.name = 'kvz' AND substr(o.ll, 1, " +
                     n + ") = '" + from + "';");
}

}  // namespace kvztest
