// The host's calls one at a time: a call waits while another thread's call has the turn; a call
// that waits for one of the driver's threads lends the turn to it, and goes on only once that
// thread's calls have returned; a call from inside the thread's own call goes in; the driver's
// end waits until every call has left.
#include "asio_driver/HostCallGate.h"
#include "tests/tavro/src/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Gate = HostCallGate;
using TAVRO_TEST::waitFor;

// A thread that is joined when it goes out of scope, also when an assertion leaves the test.
struct Joined : std::thread {
    using std::thread::thread;
    Joined() = default;
    Joined(Joined&&) = default;
    Joined& operator=(Joined&&) = default;
    ~Joined()
    {
        if (joinable()) join();
    }
};

int inside(const Gate& gate)
{
    return gate.callsInside()->load();
}

TEST(HostCallGate, ACallWaitsWhileAnotherThreadHasTheTurn)
{
    Gate gate;
    std::atomic<bool> entered{false};
    Joined other;
    {
        Gate::Call mine(gate, Gate::Kind::turn);
        EXPECT_TRUE(gate.insideOnThisThread());
        {
            // A call from inside this thread's own call (a host answering a callback) goes in.
            Gate::Call nested(gate, Gate::Kind::turn);
            EXPECT_FALSE(nested.turnMissed());
        }
        other = Joined([&] {
            Gate::Call call(gate, Gate::Kind::turn);
            entered = true;
        });
        ASSERT_TRUE(waitFor([&] { return gate.callsWaiting() == 1; }));
        EXPECT_FALSE(entered.load()) << "went in while another thread had the turn";
        EXPECT_EQ(inside(gate), 2);
    }
    EXPECT_TRUE(waitFor([&] { return entered.load(); }));
    other.join();
    EXPECT_EQ(inside(gate), 0);
    EXPECT_FALSE(gate.insideOnThisThread());
}

TEST(HostCallGate, ALentTurnLetsTheAwaitedThreadInAndTheLenderGoesOnOnlyAfterIt)
{
    Gate gate;
    std::atomic<bool> awaitedIn{false}, awaitedLeft{false}, lendEnds{false}, otherIn{false};
    Joined awaited, other;
    {
        Gate::Call mine(gate, Gate::Kind::turn);
        awaited = Joined([&] {
            Gate::Call call(gate, Gate::Kind::turn);
            awaitedIn = true;
            // Its own calls go in too while it is inside.
            Gate::Call nested(gate, Gate::Kind::turn);
            waitFor([&] { return lendEnds.load(); });
            awaitedLeft = true;
        });
        other = Joined([&] {
            Gate::Call call(gate, Gate::Kind::turn);
            otherIn = true;
        });
        ASSERT_TRUE(waitFor([&] { return gate.callsWaiting() == 2; }));
        {
            Gate::Lend lend(gate, awaited.get_id());
            ASSERT_TRUE(waitFor([&] { return awaitedIn.load(); }));
            // Only the thread that the turn is lent to.
            EXPECT_EQ(gate.callsWaiting(), 1);
            EXPECT_FALSE(otherIn.load());
            lendEnds = true;
        }
        EXPECT_TRUE(awaitedLeft.load()) << "the lender went on while the awaited thread's call was inside";
        EXPECT_FALSE(otherIn.load());
    }
    EXPECT_TRUE(waitFor([&] { return otherIn.load(); }));
    awaited.join();
    other.join();
    EXPECT_EQ(inside(gate), 0);
}

TEST(HostCallGate, CallsThatMayNotWaitGoInBeside)
{
    Gate gate;
    Gate::Call mine(gate, Gate::Kind::turn);
    std::thread([&] {
        // Its limit runs out (under the loader's lock), or it has none (the process ends), or it
        // asks for no turn at all: each is counted, and none waits any longer.
        Gate::Call bounded(gate, Gate::Kind::turn, Gate::Limit(20));
        EXPECT_TRUE(bounded.turnMissed());
        Gate::Call ending(gate, Gate::Kind::turn, Gate::Limit::zero());
        EXPECT_FALSE(ending.turnMissed());
        Gate::Call counted(gate, Gate::Kind::countOnly);
        EXPECT_EQ(inside(gate), 4);
        EXPECT_EQ(gate.callsWaiting(), 0);
        EXPECT_FALSE(gate.insideOnThisThread());
        // A call beside the others lends nothing.
        Gate::Lend lend(gate, std::this_thread::get_id());
    }).join();
    EXPECT_EQ(inside(gate), 1);
}

TEST(HostCallGate, ACallAsideIsKnownOnItsThreadAndWaitsForTheTurnLikeAnyOther)
{
    Gate gate;
    std::atomic<bool> aside{false}, turned{false};
    Joined other;
    {
        Gate::Call mine(gate, Gate::Kind::turn);
        other = Joined([&] {
            Gate::Call call(gate, Gate::Kind::aside);
            aside = gate.insideOnThisThread();
            Gate::Call answer(gate, Gate::Kind::turn);
            turned = true;
        });
        ASSERT_TRUE(waitFor([&] { return gate.callsWaiting() == 1; }));
        EXPECT_TRUE(aside.load());
        EXPECT_FALSE(turned.load());
        // Another thread's call aside is known to this one (the driver's end does not wait for
        // a thread that the host may hold there).
        EXPECT_TRUE(gate.othersAside());
    }
    other.join();
    EXPECT_TRUE(turned.load());
    EXPECT_FALSE(gate.othersAside());
    // This thread's own call aside is not another's.
    Gate::Call own(gate, Gate::Kind::aside);
    EXPECT_FALSE(gate.othersAside());
}

TEST(HostCallGate, TheEndWaitsUntilEveryCallHasLeft)
{
    Gate gate;
    std::atomic<bool> leave{false}, left{false}, endSawLeft{false};
    Joined caller([&] {
        Gate::Call call(gate, Gate::Kind::countOnly);
        waitFor([&] { return leave.load(); });
        left = true;
    });
    ASSERT_TRUE(waitFor([&] { return inside(gate) == 1; }));
    Joined end([&] {
        gate.awaitNoneInside();
        endSawLeft = left.load();
    });
    leave = true;
    end.join();
    caller.join();
    EXPECT_TRUE(endSawLeft.load()) << "the end went on while a call was inside";
}

} // namespace
