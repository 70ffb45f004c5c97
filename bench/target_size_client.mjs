// node target_size_client.mjs PORT PATH OUTPUT_DIR [TARGET_SIZE [WIDTH HEIGHT]]
// One CompressSync call with a target size (and pixel size) on a fresh connection; prints one line
// "SECONDS STATUS SIZE ERROR": wall time from the first byte sent to the last byte of the answer,
// "ok" or "failed" (a non-zero grpc-status, or a response status other than SUCCESS), the
// compressed size and the error text (empty when none). No npm package: the request is framed
// by hand.
// CompressSyncRequest { path = 1; options = 2 { output_dir = 1; targetSize = 3;
//                                               targetWidth = 4; targetHeight = 5 } }.
import http from "node:http";

const [port, file, outDir, target = "0", width = "0", height = "0"] = process.argv.slice(2);

const varint = (value) => {
  let v = BigInt(value);
  const out = [];
  do {
    const low = Number(v & 0x7fn);
    v >>= 7n;
    out.push(low | (v > 0n ? 0x80 : 0));
  } while (v > 0n);
  return Buffer.from(out);
};
const bytesField = (number, bytes) => {
  const body = Buffer.from(bytes);
  return Buffer.concat([varint((number << 3) | 2), varint(body.length), body]);
};
const uintField = (number, value) =>
  BigInt(value) === 0n ? Buffer.alloc(0) : Buffer.concat([varint(number << 3), varint(value)]);

const options = Buffer.concat([
  bytesField(1, outDir),
  uintField(3, target),
  uintField(4, width),
  uintField(5, height),
]);
const message = Buffer.concat([bytesField(1, file), bytesField(2, options)]);
const head = Buffer.alloc(5);
head.writeUInt32BE(message.length, 1);
const body = Buffer.concat([head, message]);

// Reads a varint at `at`; returns [value as Number, next offset].
const readVarint = (buf, at) => {
  let v = 0n;
  let shift = 0n;
  while (at < buf.length) {
    const b = buf[at++];
    v |= BigInt(b & 0x7f) << shift;
    shift += 7n;
    if (!(b & 0x80)) break;
  }
  return [Number(BigInt.asIntN(64, v)), at];
};

// CompressSyncResponse { status = 2; compressed_size = 3; compressed_path = 4; type = 5;
// error = 6 } out of the first data frame (flag byte 0) of the answer.
const parseResponse = (answer) => {
  const result = { status: 0, size: 0, error: "" };
  if (answer.length < 5 || answer[0] !== 0) return result;
  const msg = answer.subarray(5, 5 + answer.readUInt32BE(1));
  let at = 0;
  while (at < msg.length) {
    let key;
    [key, at] = readVarint(msg, at);
    const number = key >>> 3;
    const wire = key & 7;
    if (wire === 0) {
      let v;
      [v, at] = readVarint(msg, at);
      if (number === 2) result.status = v;
      if (number === 3) result.size = v;
    } else if (wire === 2) {
      let len;
      [len, at] = readVarint(msg, at);
      if (number === 6) result.error = msg.subarray(at, at + len).toString("utf8");
      at += len;
    } else {
      break;  // no other wire types in this message
    }
  }
  return result;
};

const start = process.hrtime.bigint();
const answer = await new Promise((resolve, reject) => {
  const req = http.request({
    host: "127.0.0.1", port, method: "POST", path: "/Service/CompressSync",
    headers: { "content-type": "application/grpc-web+proto", "content-length": body.length },
  });
  req.on("error", reject);
  req.on("response", (res) => {
    const chunks = [];
    res.on("data", (c) => chunks.push(c));
    res.on("end", () => resolve(Buffer.concat(chunks)));
  });
  req.end(body);
});
const seconds = (Number(process.hrtime.bigint() - start) / 1e9).toFixed(3);
const trailer = answer.toString("latin1");
if (!/grpc-status:\s*0\b/.test(trailer)) {
  // A failed compression comes back as a non-zero grpc-status with the error in grpc-message.
  const m = /grpc-message:\s*([^\r\n]*)/.exec(trailer);
  const text = m ? decodeURIComponent(m[1]) : trailer.slice(-200);
  console.log(`${seconds} failed 0 ${text.replace(/\s+/g, " ")}`);
} else {
  const r = parseResponse(answer);
  const status = r.status === 0 ? "ok" : "failed";
  console.log(`${seconds} ${status} ${r.size} ${r.error.replace(/\s+/g, " ")}`);
}
