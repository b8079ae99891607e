// The module entries and the About form data.
#include <gtest/gtest.h>

#include "shmring/about.h"

TEST(ModuleTest, UnitEntriesCountDownOnInitializationAndUpOnFinalization) {
    struct Unit {
        void (*init)();
        void (*fini)();
        int (*counter)();
    } units[] = {{Mmf4_Initialization, Mmf4_Finalization, Mmf4_Counter},
                 {Fabout_Initialization, Fabout_Finalization, Fabout_Counter}};
    for (const Unit& u : units) {
        // The count is read first and later checks are relative to it, so earlier init or fini
        // calls in the same process don't matter.
        int start = u.counter();
        u.init();
        u.init();
        // Each init takes one off: from 0, two calls give -2, then the two fini calls give -1 and
        // 0.
        EXPECT_EQ(u.counter(), start - 2);
        u.fini();
        EXPECT_EQ(u.counter(), start - 1);
        u.fini();
        EXPECT_EQ(u.counter(), start);
    }
    // Both counters are back at their starting values, so equality here also needs them to have
    // started equal.
    EXPECT_EQ(Mmf4_Counter(), Fabout_Counter()) << "each unit counts on its own";
}

TEST(ModuleTest, EntryPointSucceedsAndLeavesTheFormAlone) {
    for (unsigned long reason : {0ul, 1ul, 2ul, 3ul, 99ul}) {
        EXPECT_EQ(shmring_DllEntryPoint(nullptr, reason, nullptr), 1) << reason;
    }
    // Checked after all five calls, so no reason value, 99 included, may set the global form
    // pointer.
    EXPECT_EQ(Form2, nullptr);
}

TEST(ModuleTest, AboutFormCarriesItsResourceProperties) {
    // A local object: its default constructor alone must supply every value below.
    TForm2 form;
    EXPECT_STREQ(form.ResourceName, "TFORM2");
    EXPECT_STREQ(form.Caption, "About");
    EXPECT_EQ(form.ClientWidth, 407);
    EXPECT_EQ(form.ClientHeight, 96);
    EXPECT_STREQ(form.Color, "clBtnFace");
    EXPECT_STREQ(form.Font.Name, "Tahoma");
    EXPECT_EQ(form.Font.Height, -13);
    EXPECT_EQ(form.PixelsPerInch, 120);
    EXPECT_EQ(form.Label1.Left, 40);
    EXPECT_EQ(form.Label1.Top, 62);
    EXPECT_EQ(form.Label1.Width, 126);
    EXPECT_EQ(form.Label2.Top, 24);
    EXPECT_EQ(form.Label2.Width, 305);
    EXPECT_STREQ(form.Label2.Caption, "Label2");
}
