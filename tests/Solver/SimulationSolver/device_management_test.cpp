// The device state machine of the solver object: owned and borrowed devices, the refused
// calls and their messages, cleanup, and the lifetime of devices and buffers across the
// solver's destruction.

#include "solver_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qrl::test {
namespace {

// A device and stream created by the caller, to be borrowed by address.
struct ExternalDevice {
    // The context gets an empty binary path. The device and the stream are built in declaration
    // order, so the context exists before the device and the device before its stream.
    compute::Context context{""};
    compute::Device device = context.create_device("cpu");
    compute::Stream stream = device.create_stream();
    // These are addresses of the wrapper objects inside this struct, and they are what
    // set_device_from_pointers receives. The struct must therefore stay in place and outlive any
    // use the borrowing solver makes of them.
    std::uint64_t device_address() const { return reinterpret_cast<std::uint64_t>(&device); }
    std::uint64_t stream_address() const { return reinterpret_cast<std::uint64_t>(&stream); }
};

// Expected prefix when create_device follows a successful create_device or
// set_device_from_pointers.
const std::string already_created =
    "Device already initialized. Call cleanup_device() firstor use set_device_from_pointers() to set external device "
    "and stream.";
// Expected prefix when set_device_from_pointers follows either successful call.
const std::string already_set = "Device already initialized. Call cleanup_device() first.";
const std::string non_null = "device_ptr and stream_ptr must be non-null.";

// One call in a sequence, named for the failure trace, with the prefix its exception message must
// start with.
struct Step {
    std::string name;
    std::function<void(SolverInterface&, ExternalDevice&)> call;
    std::string error;  // expected message prefix, empty for success
};

// Calls create_device with an empty binary path; an empty backend string is the "default backend"
// case.
Step create(const std::string& backend, const std::string& error = {}) {
    return {"create(" + backend + ")", [backend](SolverInterface& s, ExternalDevice&) { s.create_device("", backend); },
            error};
}
Step borrow(const std::string& error = {}) {
    return {"set(live)",
            [](SolverInterface& s, ExternalDevice& e) { s.set_device_from_pointers(e.device_address(), e.stream_address()); },
            error};
}
// Captures both addresses by value, so a case can pass zero or the address of an object that is
// not a device.
Step borrow_raw(std::uint64_t device, std::uint64_t stream, const std::string& error) {
    return {"set(raw)", [=](SolverInterface& s, ExternalDevice&) { s.set_device_from_pointers(device, stream); }, error};
}
// A cleanup step never expects an exception, so every case requires cleanup_device to succeed even
// when nothing is held.
Step cleanup() { return {"cleanup", [](SolverInterface& s, ExternalDevice&) { s.cleanup_device(); }, {}}; }

// What the solver should hold after all steps: nothing, a device it created, or a device it
// borrowed.
enum class Held { none, owned, borrowed };

TEST(DeviceManagement, CallSequencesGiveTheirMessagesAndStates) {
    // A static int keeps a valid address for the whole run that is never a device or stream.
    static int not_a_device = 0;
    const auto junk = reinterpret_cast<std::uint64_t>(&not_a_device);
    // Only the prefix "device_ptr" is checked for the addresses that are not live devices, so the
    // rest of those messages is left open.
    const std::string not_live = "device_ptr";
    struct Case {
        std::string name;
        std::vector<Step> steps;
        Held held;
    };
    // Each case runs its steps in order and names the final state. In "create then set" the borrow
    // is refused with already_set and the owned device stays. In "zero stream address with a
    // device" the non-null message is expected even though a device is already held. In "owned,
    // cleanup, borrowed" cleanup frees the slot so the borrow succeeds.
    const std::vector<Case> cases = {
        {"default backend", {create("")}, Held::owned},
        {"create twice", {create("cpu"), create("cpu", already_created)}, Held::owned},
        {"set twice", {borrow(), borrow(already_set)}, Held::borrowed},
        {"create then set", {create("cpu"), borrow(already_set)}, Held::owned},
        {"set then create", {borrow(), create("cpu", already_created)}, Held::borrowed},
        {"zero device address", {borrow_raw(0, 1, non_null)}, Held::none},
        {"zero stream address with a device", {create("cpu"), borrow_raw(1, 0, non_null)}, Held::owned},
        {"unknown address", {borrow_raw(junk, junk, not_live)}, Held::none},
        {"device address as stream", {borrow_raw(junk, 0x1000, not_live)}, Held::none},
        {"unknown backend then cpu",
         {create("metal", "No hardware device found for backend: metal"), create("cpu")},
         Held::owned},
        {"cleanup owned twice", {create("cpu"), cleanup(), cleanup()}, Held::none},
        {"cleanup borrowed twice", {borrow(), cleanup(), cleanup()}, Held::none},
        {"cleanup without device", {cleanup()}, Held::none},
        {"owned, cleanup, borrowed", {create("cpu"), cleanup(), borrow()}, Held::borrowed},
    };
    // Each case builds its own external device and solver, so no state carries over from one case
    // to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExternalDevice external;
        NewtonSolver solver;
        // Address of the device reported after the first successful non-cleanup step since the
        // last cleanup, or 0.
        std::uint64_t first_device = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.name);
            if (step.error.empty()) {
                // In "owned, cleanup, borrowed" the create records the owned address, cleanup
                // resets it to 0, and the borrow records the external address, which the held ==
                // borrowed branch then checks.
                EXPECT_NO_THROW(step.call(solver, external));
                // The device recorded by the first successful call since the last cleanup.
                if (step.name == "cleanup") first_device = 0;
                else if (first_device == 0) first_device = solver.get_device_ptr();
            } else {
                // A refused call must throw std::runtime_error; any other exception type escapes
                // the loop and fails the test.
                try {
                    step.call(solver, external);
                    ADD_FAILURE() << "no exception";
                } catch (const std::runtime_error& e) {
                    // rfind with position 0 returns 0 only when the message begins with the
                    // expected prefix.
                    EXPECT_EQ(std::string(e.what()).rfind(step.error, 0), 0u) << e.what();
                }
            }
        }
        // The four fields must agree with the final state: initialised and both pointers set
        // exactly when something is held, and owns_device only for a created device.
        EXPECT_EQ(solver.device_initialized, c.held != Held::none);
        EXPECT_EQ(solver.owns_device, c.held == Held::owned);
        EXPECT_EQ(solver.device_ptr != nullptr, c.held != Held::none);
        EXPECT_EQ(solver.stream_ptr != nullptr, c.held != Held::none);
        switch (c.held) {
            case Held::none:
                // The getters report 0 when the solver holds no device.
                EXPECT_EQ(solver.get_device_ptr(), 0u);
                EXPECT_EQ(solver.get_stream_ptr(), 0u);
                break;
            case Held::owned:
                // For an owned device the getters report the addresses of the solver's own device
                // and stream objects.
                EXPECT_EQ(solver.get_device_ptr(), reinterpret_cast<std::uint64_t>(solver.owned_device.get()));
                EXPECT_EQ(solver.get_stream_ptr(), reinterpret_cast<std::uint64_t>(solver.owned_stream.get()));
                break;
            case Held::borrowed:
                EXPECT_EQ(solver.get_device_ptr(), external.device_address());
                EXPECT_EQ(solver.get_stream_ptr(), external.stream_address());
                break;
        }
        // A refused second call keeps the first device in use.
        if (c.held != Held::none && first_device != 0) {
            EXPECT_EQ(solver.get_device_ptr(), first_device);
        }
    }
}

TEST(DeviceManagement, CreateLogsTheDevicesAndAFailedBackendKeepsItsContext) {
    qrl_test::LogCapture log;
    NewtonSolver solver;
    // The failed backend still leaves owned_context set while owned_device stays null. The next
    // create_device, with a binary path and an empty backend, then gives a context reporting that
    // path and a cpu device.
    EXPECT_THROW(solver.create_device("", "metal"), std::runtime_error);
    // The log line is checked separately from the exception text and has its own wording.
    EXPECT_TRUE(log.contains("No hardware device found for backend 'metal'."));
    EXPECT_NE(solver.owned_context, nullptr);
    EXPECT_EQ(solver.owned_device, nullptr);
    solver.create_device("/some/binary/path", "");
    EXPECT_EQ(solver.owned_context->binary_path(), "/some/binary/path");
    EXPECT_TRUE(log.contains("Device 0: "));
    EXPECT_EQ(solver.owned_device->backend_name(), "cpu");
}

// A scene small enough to initialise and compile in every lifetime case.
std::vector<WorldData> small_scene() { return {unit_square("cloth")}; }

// The solver borrows, initialises and compiles on the external device and is destroyed at the
// closing brace. Afterwards the device and stream must still be live and able to allocate, compile
// and run: the kernel writes i into each of 300 floats, so out[299] reads back 299.
TEST(DeviceManagement, BorrowedDeviceOutlivesTheSolver) {
    ExternalDevice external;
    {
        NewtonSolver solver;
        for (const WorldData& w : small_scene()) register_object(solver, w);
        solver.set_device_from_pointers(external.device_address(), external.stream_address());
        // init_data and compile receive the external objects directly, the same ones that were set
        // by address just above.
        solver.init_data(external.device, external.stream);
        AsyncCompiler compiler(external.device);
        solver.compile(compiler);
    }
    EXPECT_TRUE(compute::Device::is_live(external.device_address()));
    EXPECT_TRUE(compute::Stream::is_live(external.stream_address()));
    auto buffer = external.device.create_buffer<float>(300);
    auto shader = external.device.compile(
        compute::thread_kernel([](uint i, compute::BufferView<float> v) { v[i] = static_cast<float>(i); }));
    std::vector<float> out(300);
    // synchronize waits for the dispatch and the copy, so out is filled before it is read.
    external.stream << shader(buffer.view()).dispatch(300) << buffer.copy_to(out.data()) << compute::synchronize();
    EXPECT_EQ(out[299], 299.0f);
}

TEST(DeviceManagement, ABorrowerLearnsThatTheOwnerReleasedItsDevice) {
    // The owner releases its device by cleanup_device and by its destruction; the borrower's
    // next frame (or initialisation) is refused instead of using freed objects, and its
    // state stays as it was. A new device set after cleanup_device lets it step again.
    for (const bool destroy_owner : {false, true}) {
        SCOPED_TRACE(destroy_owner ? "owner destroyed" : "owner cleaned up");
        // The owner is held on the heap so the "owner destroyed" pass can end its life mid-test
        // with reset.
        auto owner = std::make_unique<SolverFixture>();
        SolverFixture borrower(small_scene());
        borrower->scene_params->use_self_collision = false;
        // Needed because set_device_from_pointers is refused while any device is held.
        borrower->cleanup_device();  // the fixture's own device
        borrower->set_device_from_pointers(owner->solver->get_device_ptr(), owner->solver->get_stream_ptr());
        borrower.init();
        // One successful step before the release; its positions and frame are the state the
        // refused steps must leave unchanged.
        borrower->physics_step_CPU();
        const std::vector<float3> x = borrower->host_sim_data->sa_x_frame;
        const uint frame = borrower->scene_params->current_frame;
        if (destroy_owner) {
            owner.reset();
        } else {
            (*owner)->cleanup_device();
        }
        // Both the GPU and the CPU step must be refused with the same message.
        for (const bool gpu : {true, false}) {
            try {
                gpu ? borrower->physics_step_GPU() : borrower->physics_step_CPU();
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("no longer exists (its owner released it)"), std::string::npos)
                    << e.what();
            }
        }
        EXPECT_THROW(borrower->require_live_device(), std::runtime_error);
        EXPECT_EQ(borrower->host_sim_data->sa_x_frame, x);
        EXPECT_EQ(borrower->scene_params->current_frame, frame);

        ExternalDevice fresh;
        // cleanup_device drops the stale borrowed pointers so the new device can be set. The next
        // GPU step then advances the frame exactly once from the saved value.
        borrower->cleanup_device();
        borrower->set_device_from_pointers(fresh.device_address(), fresh.stream_address());
        borrower->physics_step_GPU();
        EXPECT_EQ(borrower->scene_params->current_frame, frame + 1);
    }
}

TEST(DeviceManagement, OwnedDeviceIsReleasedBeforeItsBuffersAndCanBeReplaced) {
    // Destruction releases stream, device and context before the records and energies
    // that still hold buffers and kernels of that device.
    {
        // The fixture is destroyed right after init; the test passes if that destruction
        // completes.
        SolverFixture f(small_scene());
        f.init();
    }
    // cleanup_device with initialised data, then a new device and a new initialisation.
    SolverFixture f(small_scene());
    f.init();
    f->cleanup_device();
    EXPECT_EQ(f->owned_device, nullptr);
    EXPECT_TRUE(f->sim_data->sa_x.valid());  // the buffers keep their own reference to the backend
    // A second create_device and init on the same fixture must give a working report with all
    // eight keys in a new map.
    f->create_device("", "cpu");
    f.init();
    std::map<std::string, double> energies;
    f->device_compute_elastic_energy(*f->stream_ptr, energies);
    EXPECT_EQ(energies.size(), 8u);
}

}  // namespace
}  // namespace qrl::test
