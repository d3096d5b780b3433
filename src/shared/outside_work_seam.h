#pragma once
// How a test widens the moments where a Runtime's end races with outside work. The program never defines the
// function below, so nothing is called; a test that defines it is called at each point.

namespace kestrin::shared::async::outside_work_seam {

// ~OutsideWork found its gate open and has not ended its executor yet.
inline constexpr int kExecutorChecked = 1;
// Gate::close found a post or an end under way and is about to wait for it.
inline constexpr int kCloseWaits = 2;

}

// Called at each point above; undefined (null) outside tests.
extern "C" void kestrin_outside_work_seam(int point) __attribute__((weak));
