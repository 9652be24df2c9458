// vorn-tunnel-server library.
