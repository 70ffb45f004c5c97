-- wrk script: every request is one unary gRPC-Web call with an empty message (one frame: flag
-- byte 0, length 0) to the method in wrk's URL path. The service answers with a trailer frame.
wrk.method = "POST"
wrk.body = "\0\0\0\0\0"
wrk.headers["Content-Type"] = "application/grpc-web+proto"
wrk.headers["X-Grpc-Web"] = "1"
