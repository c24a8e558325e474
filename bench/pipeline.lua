-- pipeline.lua: wrk script that sends 16 GET /get_rank requests in one write per
-- connection and writes the next batch once all 16 responses are in.
-- wrk parses the string that request() returns once at start-up, finds 16 requests
-- in it, and then counts each response it reads, so requests/s counts responses,
-- not batches. Its latency figures are per batch: first byte written to last
-- response read. The depth can be changed: wrk ... URL -- 8
-- The end-of-run report line comes from report.lua in this directory.

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "report.lua")

init = function(args)
    local depth = tonumber(args[1]) or 16
    batch = string.rep(wrk.format("GET", "/get_rank"), depth)
end

request = function()
    return batch
end
