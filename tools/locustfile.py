"""Locust users for loadtarget: each sends GET /data the moment its previous answer is in, like
one closed-loop client of wrk or hey. Locust counts every 500 as a failure.

    locust -f tools/locustfile.py --headless -u 15 -r 15 -t 20s -H http://127.0.0.1:8080 --only-summary
"""

from locust import HttpUser, constant, task


class DataClient(HttpUser):
    wait_time = constant(0)

    @task
    def data(self):
        self.client.get("/data")
