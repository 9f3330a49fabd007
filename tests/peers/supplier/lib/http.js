// Small helpers shared by the supplier's endpoints and the control API.

// The whole request body as text (what arrived, if the client went away).
export function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    const done = () => resolve(Buffer.concat(chunks).toString());
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', done);
    req.on('error', done);
  });
}

export function reply(res, status, body, contentType) {
  res.writeHead(status, {
    'Content-Type': contentType,
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
}

export function replyJson(res, status, value) {
  reply(res, status, JSON.stringify(value), 'application/json');
}
