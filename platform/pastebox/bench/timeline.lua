-- wrk script for the database-restart run: counts answers per wall-clock second, split into
-- 200 and others, and writes "<epoch second> <200s> <others>" lines to $WRK_TIMELINE.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  ok = {}
  other = {}
end

function response(status, headers, body)
  local second = os.time()
  if status == 200 then
    ok[second] = (ok[second] or 0) + 1
  else
    other[second] = (other[second] or 0) + 1
  end
end

function done(summary, latency, requests)
  local seconds, ok_all, other_all = {}, {}, {}
  for _, thread in ipairs(threads) do
    for s, n in pairs(thread:get("ok")) do
      ok_all[s] = (ok_all[s] or 0) + n
      seconds[s] = true
    end
    for s, n in pairs(thread:get("other")) do
      other_all[s] = (other_all[s] or 0) + n
      seconds[s] = true
    end
  end
  local list = {}
  for s in pairs(seconds) do table.insert(list, s) end
  table.sort(list)
  local out = io.open(os.getenv("WRK_TIMELINE"), "w")
  for _, s in ipairs(list) do
    out:write(string.format("%d %d %d\n", s, ok_all[s] or 0, other_all[s] or 0))
  end
  out:close()
end
