// The application-server messages: wire order, the comma list of the backup request, round trips.
#include "service/handlers/appserver-messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestel;

// The encoded text (some classes have a text field of the same accessor name).
std::u16string wire(OKR_MessageBlock& m) {
    // The parameter has the base type so that the base's getText is called; a result message's own
    // getText would give its text field instead.
    return m.getText();
}

// Encodes, hands the text to a new object and decodes it there. The sent message keeps its encoded
// text, so a test can look at wire(sent) afterwards.
template <class M>
M roundTrip(M& sent) {
    sent.encode();
    M received;
    received.setReceivedText(wire(sent));
    received.decode();
    return received;
}

TEST(AppServerMessages, BackupListTravelsAsOneTextWithACommaBehindEveryEntry) {
    struct Case {
        std::vector<std::u16string> sent;
        std::u16string wire;
        std::vector<std::u16string> received;
    };
    // Sent entries and received ones may differ: a comma inside an entry makes two of it, and an
    // empty entry disappears although its comma was sent.
    const std::vector<Case> cases = {
        {{u"/a", u"/b c"}, u":text{/a,/b c,", {u"/a", u"/b c"}},
        {{}, u":text{", {}},
        {{u"/x,y"}, u":text{/x,y,", {u"/x", u"y"}},
        {{u"", u"/z"}, u":text{,/z,", {u"/z"}},
    };
    for (const auto& c : cases) {
        KVZOR_BackupMessage m;
        m.setList(c.sent);
        const KVZOR_BackupMessage back = roundTrip(m);
        // The end mark is part of the searched text, so the list must be the last field and
        // nothing may follow its last comma.
        EXPECT_NE(wire(m).find(c.wire + u"}:tend{}"), std::u16string::npos);
        // The old entry shows that getList replaces the content of the vector and does not add to
        // it.
        std::vector<std::u16string> list = {u"stale"};
        back.getList(list);
        EXPECT_EQ(list, c.received);
        EXPECT_EQ(back.header().getType(), 1302);
    }
    // Two commas in a row between names give just the two names.
    std::vector<std::u16string> split;
    KVZOR_BackupMessage::splitList(u"/a,,/b,", split);
    EXPECT_EQ(split, (std::vector<std::u16string>{u"/a", u"/b"}));
}

TEST(AppServerMessages, EveryMessageComesBackAsSent) {
    KVZOR_BackupDBMessage db;
    db.setAlias(u"SAMPLE");
    db.setUser(u"dbuser");
    db.setPassword(u"pw");
    db.setCheck(13041310);
    db.setFifth(u"five");
    const auto dbBack = roundTrip(db);
    EXPECT_EQ(dbBack.getAlias(), u"SAMPLE");
    EXPECT_EQ(dbBack.getUser(), u"dbuser");
    EXPECT_EQ(dbBack.getPassword(), u"pw");
    EXPECT_EQ(dbBack.getCheck(), 13041310);
    EXPECT_EQ(dbBack.getFifth(), u"five");
    const std::u16string dbText = wire(db);
    // A round trip cannot notice two fields swapped in both encode and decode. Comparing positions
    // in the text fixes the order: password, check value, fifth field.
    EXPECT_LT(dbText.find(u"{pw}"), dbText.find(u":int{13041310}"));
    EXPECT_LT(dbText.find(u":int{13041310}"), dbText.find(u"{five}"));

    KVZOR_BackupResultMessage result;
    // A negative number, so that the sign has to survive the text form.
    result.setRc(-7);
    result.setText(u"t");
    result.setBackupKey(u"20261215131415");
    result.setEndTime(u"20261215131500");
    result.setInstance(u"qx4inst");
    result.setFlag(1);
    const auto resultBack = roundTrip(result);
    EXPECT_EQ(resultBack.getRc(), -7);
    EXPECT_EQ(resultBack.getText(), u"t");
    EXPECT_EQ(resultBack.getBackupKey(), u"20261215131415");
    EXPECT_EQ(resultBack.getEndTime(), u"20261215131500");
    EXPECT_EQ(resultBack.getInstance(), u"qx4inst");
    EXPECT_EQ(resultBack.getFlag(), 1);

    KVZOR_RestoreDBMessage rdb;
    rdb.setCheck(5);
    rdb.setAlias(u"A");
    rdb.setInstance(u"I");
    rdb.setUser(u"U");
    rdb.setPassword(u"P");
    rdb.setTimestamp(u"T");
    rdb.setStopTime(u"S");
    rdb.setRollforward(1);
    const auto rdbBack = roundTrip(rdb);
    EXPECT_EQ(rdbBack.getCheck(), 5);
    // Each field holds a different letter, so a single comparison shows any two that changed
    // places.
    EXPECT_EQ(rdbBack.getAlias() + rdbBack.getInstance() + rdbBack.getUser() + rdbBack.getPassword() +
                  rdbBack.getTimestamp() + rdbBack.getStopTime(),
              u"AIUPTS");
    EXPECT_EQ(rdbBack.getRollforward(), 1);
    const std::u16string rdbText = wire(rdb);
    // The check value comes first here, unlike in the backup message, where it follows the
    // password.
    EXPECT_LT(rdbText.find(u":int{5}"), rdbText.find(u"{A}"));
    EXPECT_LT(rdbText.find(u"{T}"), rdbText.find(u"{S}"));

    KVZOR_RestoreMessage restore;
    restore.setFiles(u"SAP___B412151327");
    EXPECT_EQ(roundTrip(restore).getFiles(), u"SAP___B412151327");

    KVZOR_DeleteMessage del;
    del.setCheck(13141316);
    del.setList(u"SAP___B412151327 /a");
    const auto delBack = roundTrip(del);
    EXPECT_EQ(delBack.getCheck(), 13141316);
    EXPECT_EQ(delBack.getList(), u"SAP___B412151327 /a");

    KVZOR_RestoreResultMessage rr;
    rr.setRc(2);
    rr.setText(u"no files to restore found");
    EXPECT_EQ(roundTrip(rr).getText(), u"no files to restore found");
    KVZOR_DeleteResultMessage dr;
    dr.setRc(3);
    EXPECT_EQ(roundTrip(dr).getRc(), 3);
}

TEST(AppServerMessages, ADecodedMessageKeepsTheTypeItWasSentWith) {
    EXPECT_EQ(KVZOR_RestoreMessage().header().getType(), 1308);
    EXPECT_EQ(KVZOR_RestoreDBMessage().header().getType(), 1310);
    KVZOR_RestoreMessage sent;
    // 4711 differs from the class's own 1308, so it can only come back if decoding takes the type
    // from the received text over the one set at construction.
    sent.header().setType(4711);
    sent.setFiles(u"x");
    EXPECT_EQ(roundTrip(sent).header().getType(), 4711);

    KVZOR_RestoreDBMessage db;
    // The same with a type that belongs to another message: the class decodes its fields and does
    // not correct the 1310 it would have had.
    db.header().setType(1308);
    EXPECT_EQ(roundTrip(db).header().getType(), 1308);
}

}  // namespace
