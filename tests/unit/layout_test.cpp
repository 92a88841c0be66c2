/*
 * Checks AnchoredRect, which places a control designed for one client size into another. Each axis
 * is worked out separately: anchored to both edges the control stretches, to the far edge alone it
 * moves, and to neither it keeps its relative centre.
 */
#include "platform/Layout.h"

#include <gtest/gtest.h>

namespace {

using platform::akBottom;
using platform::akLeft;
using platform::akRight;
using platform::akTop;
using platform::Rect;
using platform::Size;

TEST(AnchoredRect, FollowsTheEdgesItIsAnchoredTo)
{
    constexpr unsigned kNeither = 0;
    struct Row {
        const char* name;
        Rect design;
        unsigned anchors;
        Size designClient, client;
        Rect expected;
    };
    // For the off-centre row the design centre is 50 + 10 = 60, a fifth of 300; a fifth of 500 is
    // 100, so the left edge lands at 90. In the odd-width row the centre 12.5 doubles to 25, and
    // 25 - 2.5 = 22.5 rounds up to 23. Shrinking by 300 would leave a width of 281 - 300 = -19,
    // which is held at 0. An empty design client gives no ratio to scale by, so the rectangle
    // stays.
    const Row rows[] = {
        {"design size: every anchoring stays", {50, 40, 20, 10}, kNeither, {300, 200}, {300, 200},
         {50, 40, 20, 10}},
        {"left and top: stays", {50, 40, 20, 10}, akLeft | akTop, {300, 200}, {500, 260},
         {50, 40, 20, 10}},
        {"left and right: stretches", {16, 112, 281, 25}, akLeft | akTop | akRight, {305, 218},
         {505, 218}, {16, 112, 481, 25}},
        {"right only: moves with the right edge", {250, 192, 17, 17}, akTop | akRight, {305, 218},
         {505, 218}, {450, 192, 17, 17}},
        {"top and bottom: stretches", {50, 40, 20, 10}, akLeft | akTop | akBottom, {300, 200},
         {300, 260}, {50, 40, 20, 70}},
        {"bottom only: moves with the bottom edge", {50, 40, 20, 10}, akLeft | akBottom, {300, 200},
         {300, 260}, {50, 100, 20, 10}},
        {"neither side, centred: stays centred", {140, 40, 20, 10}, akTop, {300, 200}, {500, 200},
         {240, 40, 20, 10}},
        {"neither side, off centre: keeps its centre at a fifth", {50, 40, 20, 10}, akTop,
         {300, 200}, {500, 200}, {90, 40, 20, 10}},
        {"neither side, odd width: the half pixel rounds up", {10, 0, 5, 4}, akTop, {100, 50},
         {200, 50}, {23, 0, 5, 4}},
        {"neither top nor bottom: keeps its relative middle", {50, 40, 20, 10}, akLeft, {300, 200},
         {300, 400}, {50, 85, 20, 10}},
        {"stretched below nothing: no size", {16, 112, 281, 25}, akLeft | akTop | akRight,
         {305, 218}, {5, 218}, {16, 112, 0, 25}},
        {"no design client: stays", {50, 40, 20, 10}, kNeither, {0, 0}, {300, 200},
         {50, 40, 20, 10}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::AnchoredRect(row.design, row.anchors, row.designClient, row.client),
                  row.expected)
            << row.name;
}

} // namespace
