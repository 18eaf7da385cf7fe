/*
 * Exercises the registry that ties live TSafeObject instances to integer handles. Constructing an
 * object registers it under a positive handle, and destroying it ends that handle. The static
 * IsValid and Lookup take a handle with a kind and answer for the live object alone. The tests
 * share one process-wide registry, so objects must be released before a test ends, which scopes
 * and unique_ptr take care of here.
 */
#include "gen4/support/safe_object.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/exceptions.h"

using namespace varnok4;

namespace {

// An heir with a validity test of its own.
class ClosableObject : public TSafeObject {
public:
    ClosableObject() : TSafeObject(SafeObjectKind::Cursor) {}
    bool IsValid() const override { return !Closed && TSafeObject::IsValid(); }
    bool Closed = false;
};

}  // namespace

TEST(SafeObject, LiveObjectIsFoundByHandleAndKindOnly) {
    auto object = std::make_unique<TSafeObject>(SafeObjectKind::Database);
    const int32_t handle = object->GetHandle();
    EXPECT_GT(handle, 0);
    EXPECT_TRUE(object->IsValid());
    EXPECT_TRUE(TSafeObject::IsValid(handle, SafeObjectKind::Database));
    EXPECT_EQ(TSafeObject::Lookup(handle, SafeObjectKind::Database), object.get());
    EXPECT_EQ(object->GetKind(), SafeObjectKind::Database);

    // Flips bit 20 and leaves the low 20 bits alone, so handle 5 would become 1048581. The result
    // stays positive and must be rejected for that one differing bit.
    const int32_t otherGeneration = handle ^ (1 << 20);
    struct Case {
        const char* name;
        int32_t handle;
        SafeObjectKind kind;
    };
    const Case invalid[] = {
        {"nil", 0, SafeObjectKind::Database},
        {"negative", -handle, SafeObjectKind::Database},
        {"most negative", INT32_MIN, SafeObjectKind::Database},
        {"wrong kind", handle, SafeObjectKind::Cursor},
        {"other generation", otherGeneration, SafeObjectKind::Database},
        {"unknown", INT32_MAX, SafeObjectKind::Database},
    };
    for (const Case& c : invalid) {
        EXPECT_FALSE(TSafeObject::IsValid(c.handle, c.kind)) << c.name;
        EXPECT_EQ(TSafeObject::Lookup(c.handle, c.kind), nullptr) << c.name;
    }

    object.reset();
    EXPECT_FALSE(TSafeObject::IsValid(handle, SafeObjectKind::Database));
    EXPECT_EQ(TSafeObject::Lookup(handle, SafeObjectKind::Database), nullptr);
}

TEST(SafeObject, LookupAsksTheHeirsValidityTest) {
    ClosableObject object;
    EXPECT_EQ(TSafeObject::Lookup(object.GetHandle(), SafeObjectKind::Cursor), &object);
    object.Closed = true;
    // The object is still registered at this point. Only the override can say no, so the static
    // check has to call the virtual IsValid.
    EXPECT_FALSE(TSafeObject::IsValid(object.GetHandle(), SafeObjectKind::Cursor));
}

TEST(SafeObject, HandlesOfDestroyedObjectsAreNotReusedSoon) {
    int32_t first;
    {
        TSafeObject object(SafeObjectKind::BlobBuffer);
        first = object.GetHandle();
    }
    // The first handle is seeded here, so its return during the loop counts as reuse too. Each
    // loop object dies before the next is built.
    std::set<int32_t> seen{first};
    for (int i = 0; i < 5000; ++i) {
        TSafeObject object(SafeObjectKind::BlobBuffer);
        ASSERT_GT(object.GetHandle(), 0);
        ASSERT_TRUE(seen.insert(object.GetHandle()).second) << "handle reused after " << i;
    }
}

TEST(SafeObject, FullTableRefusesAndRecovers) {
    std::vector<std::unique_ptr<TSafeObject>> objects;
    objects.reserve(1u << 20);
    bool refused = false;
    // The bound allows 1,048,577 attempts, one more than 2^20. A registry that never refuses
    // therefore ends the loop and fails the assertion below instead of running on.
    while (!refused && objects.size() <= (1u << 20)) {
        try {
            objects.push_back(std::make_unique<TSafeObject>(SafeObjectKind::Statement));
        } catch (const platform::EOutOfMemory&) {
            refused = true;
        }
    }
    ASSERT_TRUE(refused);
    EXPECT_GT(objects.size(), (1u << 20) - 100);
    for (const auto& object : objects) ASSERT_GT(object->GetHandle(), 0);

    // The handle must be read before pop_back destroys its object. The next object fits only
    // because of this release, yet it must get a different number, so the stale handle stays
    // invalid.
    const int32_t released = objects.back()->GetHandle();
    objects.pop_back();
    TSafeObject again(SafeObjectKind::Statement);
    EXPECT_NE(again.GetHandle(), released);
    EXPECT_TRUE(TSafeObject::IsValid(again.GetHandle(), SafeObjectKind::Statement));
    EXPECT_FALSE(TSafeObject::IsValid(released, SafeObjectKind::Statement));
}

TEST(SafeObject, ThreadsRegisterAndLookUpConcurrently) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector never grows, so the counters need no
    // lock. They are read after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 200; ++round) {
                std::vector<std::unique_ptr<TSafeObject>> mine;
                for (int i = 0; i < 20; ++i) mine.push_back(std::make_unique<TSafeObject>(SafeObjectKind::Session));
                // Handles are copied out because clear() destroys the objects. All threads use the
                // same kind, so a freed handle passed quickly to another thread would count as a
                // failure.
                std::vector<int32_t> handles;
                for (const auto& object : mine) {
                    if (TSafeObject::Lookup(object->GetHandle(), SafeObjectKind::Session) != object.get())
                        ++failures[t];
                    handles.push_back(object->GetHandle());
                }
                mine.clear();
                for (int32_t handle : handles)
                    if (TSafeObject::IsValid(handle, SafeObjectKind::Session)) ++failures[t];
            }
        });
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}
