// The few protobuf wire rules the interop peers need to read messages
// that js-libp2p gives them no decoder for.

// Reads one varint from bytes at pos: [value, next position]; value is
// null when the bytes end first.
export function varint (bytes, pos) {
  let value = 0
  let shift = 0
  for (;;) {
    const b = bytes[pos++]
    if (b === undefined) return [null, pos]
    value += (b & 0x7f) * 2 ** shift
    if ((b & 0x80) === 0) return [value, pos]
    shift += 7
  }
}

export function encodeVarint (n) {
  const out = []
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) }
  out.push(n)
  return out
}

// Walks the fields of one message: onVarint(field, value) for varint
// fields, onBytes(field, bytes) for length-delimited ones. Other wire
// types are an error naming what was read.
export function eachField (bytes, what, { onVarint = () => {}, onBytes = () => {} }) {
  let pos = 0
  while (pos < bytes.length) {
    let key
    [key, pos] = varint(bytes, pos)
    const field = Math.floor(key / 8)
    if ((key & 7) === 0) {
      let v
      [v, pos] = varint(bytes, pos)
      onVarint(field, v)
    } else if ((key & 7) === 2) {
      let len
      [len, pos] = varint(bytes, pos)
      onBytes(field, bytes.subarray(pos, pos + len))
      pos += len
    } else {
      throw new Error(`unexpected wire type in ${what}: ${key & 7}`)
    }
  }
}
