-- report.lua: wrk script that prints one machine-readable line when the run ends,
-- for run.sh to parse. Latencies are microseconds; wrk counts every response
-- it reads, so a pipelined batch of 16 counts as 16 requests.

done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        "BENCH requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d max_us=%d " ..
        "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
        summary.requests, summary.duration, summary.bytes,
        latency:percentile(50), latency:percentile(99), latency.max,
        e.connect, e.read, e.write, e.status, e.timeout))
end
