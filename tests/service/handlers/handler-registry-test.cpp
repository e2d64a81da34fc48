// Handler classes by name, their ids and collectable operations, and the reply handlers'
// registration.
#include "framework/msg/handler-registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "framework/msg/message-dispatcher.h"
#include "service/core/para.h"
#include "service/handlers/reply-handlers.h"
#include "service/handlers/restore-ok-handler.h"

using kestel::Para;
using kestel::Restore_OK_MessageHandler;

namespace {

// The registry creates handlers without arguments, so the class needs a default constructor. Its
// fixed type 4711 lets the test recognise an instance made by the factory.
class ProbeHandler : public OKR_MessageHandler {
  public:
    ProbeHandler() : OKR_MessageHandler(4711) {}
};

}  // namespace

TEST(HandlerRegistry, ClassesAreFoundByNameWithDistinctIds) {
    OKR_HandlerRegistry& registry = OKR_HandlerRegistry::instance();
    const uint16_t restoreId = registry.classIdOf("Restore_OK_MessageHandler");
    // classIdOf gives a number even for lookups, so 0 is ruled out first: newClassId does not hand
    // it out either, as the next test checks.
    EXPECT_NE(restoreId, 0);
    EXPECT_EQ(restoreId, Restore_OK_MessageHandler::staticClassId());
    EXPECT_NE(registry.classIdOf("handler"), 0);
    EXPECT_NE(registry.classIdOf("handler"), restoreId);
    EXPECT_EQ(registry.classIdOf("handler"), okr_handler_base_class_id());
    EXPECT_EQ(registry.find("NoSuchHandler"), nullptr);
    EXPECT_EQ(registry.create("NoSuchHandler"), nullptr);

    // The factory's instance is a default one: type 0, no job.
    std::unique_ptr<OKR_MessageHandler> made = registry.create("Restore_OK_MessageHandler");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getType(), 0);
    auto* restore = dynamic_cast<Restore_OK_MessageHandler*>(made.get());
    ASSERT_NE(restore, nullptr);
    EXPECT_EQ(restore->para(), nullptr);
    // Lookup by id and lookup by name must lead to the same entry.
    EXPECT_EQ(registry.find(restoreId), registry.find("Restore_OK_MessageHandler"));
}

TEST(HandlerRegistry, ARegistrarAddsForItsLifeAndRefusesTakenNames) {
    OKR_HandlerRegistry& registry = OKR_HandlerRegistry::instance();
    // Other handlers are registered in the same process-wide registry, so the test compares with
    // the size at its start and not with a fixed count.
    const size_t before = registry.size();
    uint16_t id = 0;
    {
        OKR_HandlerRegistrar<ProbeHandler> probe("ProbeHandler");
        // The id is kept outside the block so that it can still be looked up once the registrar is
        // gone.
        id = probe.classId();
        EXPECT_EQ(registry.size(), before + 1);
        std::unique_ptr<OKR_MessageHandler> made = registry.create("ProbeHandler");
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->getType(), 4711);
        // A second class under a taken name, or with a taken id, is refused.
        EXPECT_FALSE(
            registry.add("ProbeHandler", OKR_HandlerRegistry::newClassId(), registry.find("handler")));
        EXPECT_FALSE(registry.add("OtherName", id, registry.find("handler")));
        EXPECT_FALSE(registry.add("NoCreator", OKR_HandlerRegistry::newClassId(), nullptr));
    }
    // The size is back at its start value, so the registrar took its entry out and the three
    // refused additions left nothing behind.
    EXPECT_EQ(registry.size(), before);
    EXPECT_EQ(registry.find("ProbeHandler"), nullptr);
    EXPECT_EQ(registry.find(id), nullptr);

    std::set<uint16_t> ids;
    for (int i = 0; i < 100; ++i) ids.insert(OKR_HandlerRegistry::newClassId());
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(ids.count(0), 0u);
}

TEST(JobDialogueHandler, CopiesShareTheJobAndNewInstancesHaveNone) {
    Para para{std::u16string()};
    Restore_OK_MessageHandler handler(209, para);
    // A copy keeps type 209 and points to the same Para, not to a duplicate, so the job object has
    // to outlive the handler and its copies.
    std::unique_ptr<OKR_MessageHandler> copy = handler.copy();
    auto* copied = dynamic_cast<Restore_OK_MessageHandler*>(copy.get());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->getType(), 209);
    EXPECT_EQ(copied->para(), &para);
    EXPECT_EQ(copied->classId(), handler.classId());

    std::unique_ptr<OKR_MessageHandler> fresh = handler.newInstance();
    auto* made = dynamic_cast<Restore_OK_MessageHandler*>(fresh.get());
    ASSERT_NE(made, nullptr);
    // newInstance starts from the defaults, not from the handler it is called on: type 0 instead
    // of 209, and no job. Without a job, handleMessage returns -1.
    EXPECT_EQ(made->getType(), 0);
    EXPECT_EQ(made->para(), nullptr);
    OKR_MessageBlock block(u"message");
    EXPECT_EQ(made->handleMessage(block), -1);  // serves no job
}

TEST(JobDialogueHandler, ReplyHandlersJoinTheDispatcherOnce) {
    Para para{std::u16string()};
    // The dispatcher is declared after the job and is therefore destroyed first, while the job its
    // handlers refer to still exists.
    OKR_MessageDispatcher dispatcher;
    kestel::registerReplyHandlers(dispatcher, para);
    // A second registration finds every type taken and keeps the first handlers.
    kestel::registerReplyHandlers(dispatcher, para);
    // A non-null result is the refused handler coming back, which shows that type 209 is taken.
    auto extra = std::make_unique<Restore_OK_MessageHandler>(209, para);
    EXPECT_NE(dispatcher.registerHandler(std::move(extra)), nullptr);
}
