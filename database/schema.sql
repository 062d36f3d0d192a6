-- The plant database of firmware-update: one row per unit's record, sent from each bench's
-- record file (firmware-update --database). PostgreSQL:
--   createdb records && psql -d records -f /usr/share/firmware-update/schema.sql
-- Running it again changes nothing, but for bringing a database made by an older version of this
-- file up to this one (the upgrades at its end, which the benches' senders also make).

CREATE TABLE IF NOT EXISTS units (
    record_id        char(32) PRIMARY KEY,         -- 128 random bits, given when the record was written
    time             timestamp with time zone NOT NULL, -- the unit's end
    host             text NOT NULL,                -- the bench
    machine_id       text,                         -- its /etc/machine-id or MachineGuid (NULL: none, or an older bench)
    port             text NOT NULL,                -- as given on the command line
    port_by_id       text,                         -- its /dev/serial/by-id name
    usb_vendor       text,
    usb_product      text,
    usb_serial       text,                         -- the adapter's serial number
    image            text,                         -- the image file, or built-in
    image_bytes      integer,
    image_sha256     char(64),
    image_crc        text,
    tool_version     text,
    unit             integer,                      -- 1, 2... on its port in one run
    attempts         integer,
    outcome          text NOT NULL,                -- verified, verify failed, adapter lost...
    exit_code        integer NOT NULL,
    message          text,
    bytes            integer,
    seconds          double precision,
    bytes_per_second double precision,
    device_crc       text,
    unit_id          text,                         -- the unit's own ID in hex (--unit-id-at; NULL: none read)
    identity         text,                         -- confirmed, or unconfirmed: a swap the bench could not rule out
    unit_serial      text,                         -- the serial the bench wrote into the unit (--serial-at)
    serial           text,                         -- new, or spent, unconfirmed: its block never acknowledged
    schema           integer NOT NULL,             -- the record's own schema version
    line             jsonb NOT NULL                -- the record's line as the bench wrote it
);

CREATE INDEX IF NOT EXISTS units_time ON units (time);
CREATE INDEX IF NOT EXISTS units_host ON units (host, time);
CREATE INDEX IF NOT EXISTS units_usb_serial ON units (usb_serial);

-- Yield by bench and hour.
CREATE OR REPLACE VIEW yield_by_host_hour AS
SELECT host,
       date_trunc('hour', time) AS hour,
       count(*) AS units,
       count(*) FILTER (WHERE outcome = 'verified') AS verified,
       round(100.0 * count(*) FILTER (WHERE outcome = 'verified') / count(*), 1) AS yield_percent
FROM units
GROUP BY host, date_trunc('hour', time);

-- What each image has gone into.
CREATE OR REPLACE VIEW units_by_image AS
SELECT image_sha256,
       min(image) AS image,
       min(image_crc) AS image_crc,
       count(*) AS units,
       count(*) FILTER (WHERE outcome = 'verified') AS verified,
       min(time) AS first,
       max(time) AS last
FROM units
GROUP BY image_sha256;

-- The failures, with the adapter and fixture they happened on.
CREATE OR REPLACE VIEW failures AS
SELECT time, host, port, port_by_id, usb_vendor, usb_product, usb_serial, unit, attempts, outcome, exit_code,
       message, device_crc, image_sha256, record_id
FROM units
WHERE exit_code <> 0;

-- Each bench's ports as they are now (firmware-update --database): one row a port, written when
-- its state changes and at least every 10 s, so that a row whose heard is more than 30 s old
-- is a bench not heard from. state: waiting, updating, passed, failed, adapter lost, paused,
-- stopped.
CREATE TABLE IF NOT EXISTS fixtures (
    host         text NOT NULL,      -- the bench (as records name it)
    machine_id   text NOT NULL DEFAULT '', -- the bench's machine id, as records give it ('': none)
    port         text NOT NULL,      -- as given on the command line
    port_by_id   text,               -- its /dev/serial/by-id name, when known
    usb_serial   text,               -- the adapter's serial number, when known
    state        text NOT NULL,      -- one of the words above
    block        integer,            -- updating: the block being sent now, from 1 (else NULL)
    blocks       integer,            -- updating: the image's blocks (else NULL)
    unit         integer,            -- the unit's number on this port in its run (0: none yet)
    last_outcome text,               -- how this port's last unit ended (the records' outcome words), NULL before one
    changed      timestamp with time zone NOT NULL, -- the bench's clock: when the state last changed
    heard        timestamp with time zone NOT NULL, -- the database's clock (CURRENT_TIMESTAMP) at the row's last write
    CONSTRAINT fixtures_bench PRIMARY KEY (host, machine_id, port) -- two benches with one host name: a row each
);

-- Upgrades of a database made by an older version of this file (firmware-update's sender makes
-- them too, as it connects): each harmless when run again.
-- The machine beside the host name: two benches given one host name stay two.
ALTER TABLE units ADD COLUMN IF NOT EXISTS machine_id text;
ALTER TABLE fixtures ADD COLUMN IF NOT EXISTS machine_id text NOT NULL DEFAULT '';
CREATE UNIQUE INDEX IF NOT EXISTS fixtures_bench ON fixtures (host, machine_id, port);
ALTER TABLE fixtures DROP CONSTRAINT IF EXISTS fixtures_pkey;
-- Each unit's own ID, and whether the bench confirmed which unit it was.
ALTER TABLE units ADD COLUMN IF NOT EXISTS unit_id text;
CREATE INDEX IF NOT EXISTS units_unit_id ON units (unit_id);
ALTER TABLE units ADD COLUMN IF NOT EXISTS identity text;
-- Each unit's own serial (--serial-at), and whether its block was acknowledged.
ALTER TABLE units ADD COLUMN IF NOT EXISTS unit_serial text;
CREATE INDEX IF NOT EXISTS units_unit_serial ON units (unit_serial);
ALTER TABLE units ADD COLUMN IF NOT EXISTS serial text;
-- The units counted by hour (UTC), bench, port and outcome, kept by a trigger on units as every
-- writer's rows arrive: the dashboard's counts for today and its yield by hour read these few
-- rows instead of every unit. Made and filled from the units already there in one transaction
-- that holds off writers, so that no unit is counted twice or missed.
BEGIN;
LOCK TABLE units IN SHARE ROW EXCLUSIVE MODE;
DO $$ BEGIN IF to_regclass('unit_hours') IS NULL THEN
  CREATE TABLE unit_hours (hour timestamp with time zone NOT NULL, host text NOT NULL, machine text NOT NULL,
    port text NOT NULL, outcome text NOT NULL, units bigint NOT NULL,
    CONSTRAINT unit_hours_key PRIMARY KEY (hour, host, machine, port, outcome));
  INSERT INTO unit_hours SELECT date_trunc('hour', time AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', host,
    coalesce(machine_id, ''), port, outcome, count(*) FROM units GROUP BY 1, 2, 3, 4, 5;
END IF; END $$;
CREATE OR REPLACE FUNCTION count_unit_hours() RETURNS trigger LANGUAGE plpgsql
  SECURITY DEFINER SET search_path FROM CURRENT AS $$ BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    TRUNCATE unit_hours;
    RETURN NULL;
  END IF;
  IF TG_OP = 'UPDATE' AND (OLD.time, OLD.host, OLD.machine_id, OLD.port, OLD.outcome)
      IS NOT DISTINCT FROM (NEW.time, NEW.host, NEW.machine_id, NEW.port, NEW.outcome) THEN
    RETURN NULL;
  END IF;
  IF TG_OP IN ('UPDATE', 'DELETE') THEN
    DELETE FROM unit_hours WHERE hour = date_trunc('hour', OLD.time AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'
      AND host = OLD.host AND machine = coalesce(OLD.machine_id, '') AND port = OLD.port
      AND outcome = OLD.outcome AND units = 1;
    IF NOT FOUND THEN
      UPDATE unit_hours SET units = units - 1 WHERE hour = date_trunc('hour', OLD.time AT TIME ZONE 'UTC')
        AT TIME ZONE 'UTC' AND host = OLD.host AND machine = coalesce(OLD.machine_id, '') AND port = OLD.port
        AND outcome = OLD.outcome;
    END IF;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    INSERT INTO unit_hours VALUES (date_trunc('hour', NEW.time AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', NEW.host,
      coalesce(NEW.machine_id, ''), NEW.port, NEW.outcome, 1)
      ON CONFLICT ON CONSTRAINT unit_hours_key DO UPDATE SET units = unit_hours.units + 1;
  END IF;
  RETURN NULL;
END $$;
DROP TRIGGER IF EXISTS unit_hours_count ON units;
CREATE TRIGGER unit_hours_count AFTER INSERT OR DELETE OR UPDATE ON units FOR EACH ROW EXECUTE FUNCTION count_unit_hours();
DROP TRIGGER IF EXISTS unit_hours_empty ON units;
CREATE TRIGGER unit_hours_empty AFTER TRUNCATE ON units FOR EACH STATEMENT EXECUTE FUNCTION count_unit_hours();
-- An adapter's newest units first, without sorting all it ever did (the dashboard's search).
CREATE INDEX IF NOT EXISTS units_usb_serial_time ON units (usb_serial, time);
COMMIT;
-- Each serial the benches wrote into a unit, with its units' history. A number is written new once:
-- written new (or spent) twice, or carried by two unit IDs, is two units with one number.
CREATE OR REPLACE VIEW serials AS SELECT unit_serial AS serial, count(*) AS records, count(DISTINCT unit_id) AS units,
  count(*) FILTER (WHERE serial = 'new') AS written_new, count(*) FILTER (WHERE serial = 'kept') AS kept,
  count(*) FILTER (WHERE serial = 'spent, unconfirmed') AS spent, min(time) AS first, max(time) AS last,
  string_agg(DISTINCT host, ', ' ORDER BY host) AS benches,
  count(*) FILTER (WHERE serial IN ('new', 'spent, unconfirmed')) > 1 OR count(DISTINCT unit_id) > 1 AS written_twice
  FROM units WHERE unit_serial IS NOT NULL GROUP BY unit_serial;
-- Serial numbers handed out in leases (--serial-lease): the next number of each range, and which
-- bench (host, machine) was given which numbers when.
CREATE TABLE IF NOT EXISTS serial_ranges (name text PRIMARY KEY, next_serial numeric(20, 0) NOT NULL);
CREATE TABLE IF NOT EXISTS serial_leases (range_name text NOT NULL, first_serial numeric(20, 0) NOT NULL, last_serial numeric(20, 0) NOT NULL, host text NOT NULL, machine text NOT NULL, taken timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS serial_leases_first ON serial_leases (first_serial);
