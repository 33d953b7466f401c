"""A FastAPI application for the ASGI tests: the same module runs behind the adapter (our
server, both forms) and under uvicorn over HTTP, so that the two can be compared.

  GET  /items/{id}?q=      path and query parameters, JSON out
  POST /json               JSON in and out
  POST /upload             a form with a file (python3-multipart)
  GET  /stream?n=          a streamed answer of n lines
  POST /task?id=           answers at once; a background task then marks `id` done
  GET  /task-result?id=    waits (bounded) until `id` is marked, then says so
  GET  /state              what the lifespan startup left
  GET  /error              an exception in the application
  POST /large              the body read in chunks: its size and digest
  GET  /scope              the scope's fields that a server fills in
  GET  /endless?tag=       lines for ever; "stream TAG ended" in STREAM_LOG once it is stopped
"""

import asyncio
import hashlib
import os

from fastapi import BackgroundTasks, FastAPI, File, Form, Request, UploadFile
from fastapi.responses import StreamingResponse
from pydantic import BaseModel

app = FastAPI()
STREAM_LOG = os.environ.get("VORLAN_TEST_STREAM_LOG", os.devnull)
TASK_DIR = os.path.dirname(STREAM_LOG) if STREAM_LOG != os.devnull else "/tmp"


@app.on_event("startup")
async def startup():
    app.state.started = "started once, before the first request"


class Order(BaseModel):
    item: str
    quantity: int


@app.get("/items/{item_id}")
async def item(item_id: int, q: str = ""):
    return {"item_id": item_id, "q": q}


@app.post("/json")
async def order(body: Order):
    return {"item": body.item.upper(), "total": body.quantity * 3}


@app.post("/upload")
async def upload(note: str = Form(...), file: UploadFile = File(...)):
    data = await file.read()
    return {"note": note, "filename": file.filename, "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest()}


@app.get("/stream")
async def stream(n: int = 10):
    async def lines():
        for number in range(n):
            yield f"line {number}\n"
            await asyncio.sleep(0)
    return StreamingResponse(lines(), media_type="text/plain")


def task_marker(task_id):
    # A file, not memory: the request that asks may reach another worker process.
    return os.path.join(TASK_DIR, f"task-{int(task_id, 16):x}")


def mark_done(task_id):
    open(task_marker(task_id), "w").close()


@app.post("/task")
async def task(id: str, background: BackgroundTasks):
    background.add_task(mark_done, id)
    return {"scheduled": id}


@app.get("/task-result")
async def task_result(id: str):
    for _ in range(6000):  # a bound only for a broken server: 60 s
        if os.path.exists(task_marker(id)):
            return {"done": True}
        await asyncio.sleep(0.01)
    return {"done": False}


@app.get("/state")
async def state():
    return {"started": app.state.started}


@app.get("/error")
async def error():
    raise RuntimeError("the application failed on purpose")


@app.post("/large")
async def large(request: Request):
    digest, size, chunks = hashlib.sha256(), 0, 0
    async for chunk in request.stream():
        digest.update(chunk)
        size += len(chunk)
        chunks += bool(chunk)
    return {"size": size, "sha256": digest.hexdigest(), "in_chunks": chunks > 1}


@app.get("/scope")
async def scope(request: Request):
    fields = ("type", "http_version", "method", "scheme", "path", "root_path", "query_string",
              "client", "server")
    result = {name: request.scope.get(name) for name in fields}
    result["query_string"] = result["query_string"].decode("latin-1")
    result["raw_path"] = request.scope.get("raw_path", b"").decode("latin-1")
    result["asgi"] = request.scope["asgi"]
    result["headers"] = {name.decode(): value.decode("latin-1")
                         for name, value in request.scope["headers"]}
    result["url"] = str(request.url_for("scope"))
    return result


@app.get("/endless")
async def endless(tag: str):
    async def lines():
        try:
            while True:
                yield b"x" * 8192
                await asyncio.sleep(0.01)
        finally:
            with open(STREAM_LOG, "a") as log:
                log.write(f"stream {tag} ended\n")
    return StreamingResponse(lines(), media_type="application/octet-stream")
